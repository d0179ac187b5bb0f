/*
 * Converts goals between JSON text, the decoded record, a JSON value and a content hash, and
 * checks their texts before storage. Reading goes through the wire structs of goal_wire and then
 * into the record, with times cut to microseconds on the way. Writing has three parallel paths:
 * text in declared order, a value tree, and canonical text for the hash. The three must agree on
 * member names and on which members are left out, so a change to the goal's shape has to be made
 * in each of them.
 */
#include "federation/directory/goals/goal.hpp"
#include "federation/directory/goals/reading_form.hpp"

#include <array>
#include <optional>
#include <variant>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "store/common/key_text.hpp"
#include "util/uuid.hpp"

// ---- the reading form: reading_form.hpp ---------------------------------------------------------

namespace gw = quarn::federation::goal_wire;

namespace quarn::federation {
namespace {

using rows::GoalScope;

// The flag belongs to one object: it starts true, and the first member written clears it, so later
// ones get a comma. A nested object needs a flag of its own.
void member(std::string& out, std::string_view name, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, name);
  out.push_back(':');
}

void string_member(std::string& out, std::string_view name, std::string_view value, bool& first) {
  member(out, name, first);
  json::write_string(out, value);
}

// These words go into the written JSON and into the row hash, so changing one changes the hash of
// goals with that scope. Whatever is neither cohort nor federation is reported as single_declarer.
std::string_view scope_kind(const GoalScope& s) {
  if (std::holds_alternative<GoalScope::Cohort>(s.v)) return "cohort";
  if (std::holds_alternative<GoalScope::Federation>(s.v)) return "federation";
  return "single_declarer";
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The name given is the JSON member's, so the caller can find the text in what was sent.
DirResult<void> nul_refusal(std::string_view member) {
  return fail(FederationError::invalid_argument(std::string(member) + " holds U+0000"));
}

}  // namespace

// The decoder has already refused missing or malformed members, so what remains is moving the
// parts across and cutting the times.
Result<Goal, json::Error> goal_from_json(std::string_view text) {
  auto in = json::decode<gw::GoalIn>(text);
  if (!in) return fail(std::move(in.error()));
  Goal g;
  g.goal_id = std::move(in->goal_id.text);
  g.declared_by_key_id = std::move(in->declared_by_key_id);
  g.declared_at = in->declared_at.truncated_to_micros();
  g.goal_text = std::move(in->goal_text);
  if (auto* cohort = std::get_if<gw::Cohort>(&in->scope.v)) {
    g.scope.v = GoalScope::Cohort{std::move(cohort->cohort_id)};
  } else if (std::holds_alternative<GoalScope::Federation>(in->scope.v)) {
    g.scope.v = GoalScope::Federation{};
  } else {
    g.scope.v = GoalScope::SingleDeclarer{};
  }
  g.meta_goal_alignment.dimension = in->meta_goal_alignment.dimension.value;
  g.meta_goal_alignment.rationale = std::move(in->meta_goal_alignment.rationale);
  if (auto& ref = in->meta_goal_alignment.deliberation_ref) {
    g.meta_goal_alignment.deliberation_ref = DeliberationRef{std::move(ref->artifact_type), std::move(ref->artifact_id)};
  }
  // Cut like declared_at, since this time enters the row hash too: a fraction of .1234567 is kept
  // as .123456.
  if (in->retired_at) g.retired_at = in->retired_at->truncated_to_micros();
  return g;
}

// The flag in the error tells the caller whether the message is the JSON reader's, to be prefixed,
// or already a whole sentence, as for an unknown dimension.
Result<GoalsFilter, GoalsFilterError> goals_filter_from_json(std::string_view text) {
  auto in = json::decode<gw::FilterIn>(text);
  if (!in) return fail(GoalsFilterError{true, in.error().message()});
  GoalsFilter f;
  if (in->m1_dimension) {
    // The dimension is decoded as plain text and looked up here, which lets an unknown word have
    // its own message instead of a decode error.
    auto d = rows::parse_goal_dimension(*in->m1_dimension);
    if (!d) return fail(GoalsFilterError{false, "unknown m1_dimension: " + *in->m1_dimension});
    f.meta_dimension = *d;
  }
  f.declared_by_key_id = std::move(in->declared_by_key_id);
  f.scope_kind = std::move(in->scope_kind);
  f.scope_cohort_id = std::move(in->cohort_id);
  f.include_retired = in->include_retired;
  return f;
}

// A run of spaces is remembered, not written, until an ordinary character follows it. A tab, a,
// two line feeds, b and a final space therefore give "a b": the first run is dropped because
// nothing precedes it, the last because nothing follows.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      // False while nothing has been written, which is what drops leading whitespace.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Returns at the first offending member, so the order of the tests decides which name the caller
// sees when several are bad. Lengths come before U+0000.
DirResult<void> refuse_nul_in(const Goal& g) {
  // The declarer and the cohort are indexed as they are: each holds at most the one limit of key texts.
  const std::string_view cohort =
      std::holds_alternative<GoalScope::Cohort>(g.scope.v) ? std::get<GoalScope::Cohort>(g.scope.v).cohort_id : "";
  // A goal without a cohort passes an empty text here, which is within the limit.
  if (auto too_long = store::key_text_too_long({{"declared_by_key_id", g.declared_by_key_id}, {"cohort_id", cohort}})) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  if (has_nul(g.declared_by_key_id)) return nul_refusal("declared_by_key_id");
  if (has_nul(g.goal_text)) return nul_refusal("goal_text");
  if (const auto* c = std::get_if<GoalScope::Cohort>(&g.scope.v); c && has_nul(c->cohort_id)) {
    return nul_refusal("cohort_id");
  }
  if (has_nul(g.meta_goal_alignment.rationale)) return nul_refusal("rationale");
  if (const auto& ref = g.meta_goal_alignment.deliberation_ref) {
    if (has_nul(ref->artifact_type)) return nul_refusal("artifact_type");
    if (has_nul(ref->artifact_id)) return nul_refusal("artifact_id");
  }
  return {};
}

// The dimension needs no test, because by now it is a parsed value and not the caller's text.
DirResult<void> refuse_nul_in(const GoalsFilter& f) {
  if (f.declared_by_key_id && has_nul(*f.declared_by_key_id)) return nul_refusal("declared_by_key_id");
  if (f.scope_kind && has_nul(*f.scope_kind)) return nul_refusal("scope_kind");
  if (f.scope_cohort_id && has_nul(*f.scope_cohort_id)) return nul_refusal("cohort_id");
  return {};
}

// An empty list gives "[]".
std::string write_goals(const std::vector<Goal>& goals) {
  std::string out = "[";
  for (std::size_t i = 0; i < goals.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_goal(out, goals[i]);
  }
  out.push_back(']');
  return out;
}

void write_deliberation_ref(std::string& out, const DeliberationRef& ref) {
  bool first = true;
  out.push_back('{');
  string_member(out, "artifact_type", ref.artifact_type, first);
  string_member(out, "artifact_id", ref.artifact_id, first);
  out.push_back('}');
}

void write_goal(std::string& out, const Goal& g) {
  bool first = true;
  out.push_back('{');
  string_member(out, "goal_id", g.goal_id, first);
  string_member(out, "declared_by_key_id", g.declared_by_key_id, first);
  string_member(out, "declared_at", json::format_rfc3339(g.declared_at), first);
  string_member(out, "goal_text", g.goal_text, first);
  member(out, "scope", first);
  {
    // A separate flag for the nested object: its first member must have no comma, while the outer
    // object keeps its own state for the members that follow.
    bool inner = true;
    out.push_back('{');
    string_member(out, "kind", scope_kind(g.scope), inner);
    if (const auto* c = std::get_if<GoalScope::Cohort>(&g.scope.v)) string_member(out, "cohort_id", c->cohort_id, inner);
    out.push_back('}');
  }
  member(out, "meta_goal_alignment", first);
  {
    bool inner = true;
    out.push_back('{');
    string_member(out, "dimension", rows::goal_dimension_text(g.meta_goal_alignment.dimension), inner);
    string_member(out, "rationale", g.meta_goal_alignment.rationale, inner);
    if (g.meta_goal_alignment.deliberation_ref) {
      member(out, "deliberation_ref", inner);
      write_deliberation_ref(out, *g.meta_goal_alignment.deliberation_ref);
    }
    out.push_back('}');
  }
  if (g.retired_at) string_member(out, "retired_at", json::format_rfc3339(*g.retired_at), first);
  out.push_back('}');
}

json::Value deliberation_ref_to_value(const DeliberationRef& ref) {
  json::Object o;
  o.insert_or_assign("artifact_type", json::Value(ref.artifact_type));
  o.insert_or_assign("artifact_id", json::Value(ref.artifact_id));
  return json::Value(std::move(o));
}

// An existing member of that name in the object is replaced.
void meta_goal_alignment_field_to_value(json::Object& object, const MetaGoalAlignment& a) {
  json::Object o;
  o.insert_or_assign("dimension", json::Value(std::string(rows::goal_dimension_text(a.dimension))));
  o.insert_or_assign("rationale", json::Value(a.rationale));
  if (a.deliberation_ref) o.insert_or_assign("deliberation_ref", deliberation_ref_to_value(*a.deliberation_ref));
  object.insert_or_assign("meta_goal_alignment", json::Value(std::move(o)));
}

// goal_row_hash writes this same content by hand without calling this function, so a member added,
// renamed or left out here must be changed there as well.
json::Value goal_to_value(const Goal& g) {
  json::Object o;
  o.insert_or_assign("goal_id", json::Value(g.goal_id));
  o.insert_or_assign("declared_by_key_id", json::Value(g.declared_by_key_id));
  o.insert_or_assign("declared_at", json::Value(json::format_rfc3339(g.declared_at)));
  o.insert_or_assign("goal_text", json::Value(g.goal_text));
  json::Object scope;
  scope.insert_or_assign("kind", json::Value(std::string(scope_kind(g.scope))));
  if (const auto* c = std::get_if<GoalScope::Cohort>(&g.scope.v)) {
    scope.insert_or_assign("cohort_id", json::Value(c->cohort_id));
  }
  o.insert_or_assign("scope", json::Value(std::move(scope)));
  meta_goal_alignment_field_to_value(o, g.meta_goal_alignment);
  if (g.retired_at) o.insert_or_assign("retired_at", json::Value(json::format_rfc3339(*g.retired_at)));
  return json::Value(std::move(o));
}

// The canonical bytes of goal_to_value written directly, members in their bytewise order, without
// building the value: the hash is taken on every declaration, the same goal again included.
Result<std::string, errors::FederationError> goal_row_hash(const Goal& g) {
  std::string out;
  // Only an estimate to save reallocations; escapes may make the text longer and the string then
  // grows.
  out.reserve(256 + g.goal_text.size() + g.meta_goal_alignment.rationale.size());
  // Unlike member, this keeps no state: the caller passes true for the member that comes first in
  // its object. Members must be written in sorted order, as nothing here sorts them.
  auto key = [&out](std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    verify::write_canonical_string(out, name);
    out.push_back(':');
  };
  auto text = [&out](std::string_view value) { verify::write_canonical_string(out, value); };
  out.push_back('{');
  key("declared_at", true);
  text(json::format_rfc3339(g.declared_at));
  key("declared_by_key_id");
  text(g.declared_by_key_id);
  key("goal_id");
  text(g.goal_id);
  key("goal_text");
  text(g.goal_text);
  key("meta_goal_alignment");
  out.push_back('{');
  const MetaGoalAlignment& a = g.meta_goal_alignment;
  // "deliberation_ref" sorts before "dimension", so when present it opens the object and dimension
  // takes a comma; when absent, dimension comes first.
  if (a.deliberation_ref) {
    key("deliberation_ref", true);
    out.push_back('{');
    // Sorted order puts artifact_id before artifact_type, the reverse of write_deliberation_ref.
    key("artifact_id", true);
    text(a.deliberation_ref->artifact_id);
    key("artifact_type");
    text(a.deliberation_ref->artifact_type);
    out.push_back('}');
    key("dimension");
  } else {
    key("dimension", true);
  }
  text(rows::goal_dimension_text(a.dimension));
  key("rationale");
  text(a.rationale);
  out.push_back('}');
  // Retirement is part of the hashed content, so a goal hashes differently once retired_at is set.
  // Its place between meta_goal_alignment and scope is the sorted one.
  if (g.retired_at) {
    key("retired_at");
    text(json::format_rfc3339(*g.retired_at));
  }
  key("scope");
  out.push_back('{');
  // "cohort_id" sorts before "kind", so a cohort scope opens with the id, whereas the written JSON
  // puts kind first.
  if (const auto* c = std::get_if<GoalScope::Cohort>(&g.scope.v)) {
    key("cohort_id", true);
    text(c->cohort_id);
    key("kind");
  } else {
    key("kind", true);
  }
  text(scope_kind(g.scope));
  out.push_back('}');
  out.push_back('}');
  return crypto::sha256_hex(crypto::as_bytes(out));
}

}  // namespace quarn::federation

/*
 * Renders a goal twice over: as text appended straight to a string, and as a value tree from which
 * the row hash is taken. The two paths are written separately and share only the scope and
 * dimension words and the time format. A member added to one must therefore be added to the other,
 * or the hash stops covering what readers are shown.
 */
#include "quarnnode/goal_json.hpp"

#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"

namespace quarn::quarnnode {
namespace {

using store::fed::GoalScope;

// `first` belongs to one object and must start true right after its opening brace. The first call
// then writes "goal_id": with no comma, and the next writes ,"declared_by_key_id": with one.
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

// Whatever is neither a cohort nor a federation falls through to the last word, so a new
// alternative needs its own test here.
std::string_view scope_kind(const GoalScope& s) {
  if (std::holds_alternative<GoalScope::Cohort>(s.v)) return "cohort";
  if (std::holds_alternative<GoalScope::Federation>(s.v)) return "federation";
  return "single_declarer";
}

}  // namespace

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
    // A nested object needs its own flag: `first` is already false here and would put a comma
    // before "kind".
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
    string_member(out, "dimension", store::fed::goal_dimension_text(g.meta_goal_alignment.dimension), inner);
    string_member(out, "rationale", g.meta_goal_alignment.rationale, inner);
    if (g.meta_goal_alignment.deliberation_ref) {
      member(out, "deliberation_ref", inner);
      // Writes its own braces and keeps its own flag, so it can follow the colon directly.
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

// Adds to the caller's object in place and replaces a member already of that name.
void meta_goal_alignment_field_to_value(json::Object& object, const MetaGoalAlignment& a) {
  json::Object o;
  o.insert_or_assign("dimension", json::Value(std::string(store::fed::goal_dimension_text(a.dimension))));
  o.insert_or_assign("rationale", json::Value(a.rationale));
  if (a.deliberation_ref) o.insert_or_assign("deliberation_ref", deliberation_ref_to_value(*a.deliberation_ref));
  object.insert_or_assign("meta_goal_alignment", json::Value(std::move(o)));
}

// Insertion order does not affect the hash, because the canonical form sorts the members.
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
  // Present only once retired, so retiring a goal changes its row hash.
  if (g.retired_at) o.insert_or_assign("retired_at", json::Value(json::format_rfc3339(*g.retired_at)));
  return json::Value(std::move(o));
}

Result<std::string, errors::FederationError> goal_row_hash(const Goal& g) {
  // The value is an object for every goal, which the unchecked dereference below relies on.
  json::Value v = goal_to_value(g);
  // Every row hash leaves out a member of its own name; a goal never holds one.
  v.if_object()->erase("dizoziz_row_hash");
  return crypto::sha256_hex(crypto::as_bytes(verify::canonical_bytes(v)));
}

}  // namespace quarn::quarnnode

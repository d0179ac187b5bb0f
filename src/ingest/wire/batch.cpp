/*
 * Turns the JSON body of a batch into a BatchEnvelope, refuses it at the first broken batch rule,
 * and turns an envelope back into JSON. The body is decoded into a WireEnvelope, whose instants go
 * through parse_batch_instant and whose events go through the BatchEvent codec; from_wire then
 * moves the result into the public type. parse_batch_envelope applies validate_batch_envelope
 * after that, while batch_envelope_from_value does not. The writers must use the member names the
 * record declarations read, because a written batch is read back.
 */
#include "ingest/wire/batch.hpp"
#include "ingest/wire/batch_records.hpp"

#include <utility>
#include <variant>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/common/key_text.hpp"
#include "util/civil_time.hpp"

namespace quarn::ingest {

// ---------------------------------------------------------------------------------------------
// Batch instants: the relaxed date-time reading.

namespace {

constexpr const char* kPremature = "premature end of input";
constexpr const char* kInvalidChars = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";
// -9999-01-01T00:00:00Z, the first instant with a year of at most four digits.
constexpr std::int64_t kFirstSignedYearSecond = -377'705'116'800;

// A cursor over text it does not own, so the text must outlive it. The steps that can fail return
// false, which lets a chain joined by && stop at the first failure with its error kept in err.
struct InstantScanner {
  std::string_view s;
  std::size_t i = 0;
  const char* err = nullptr;

  bool at_end() const { return i >= s.size(); }
  bool set(const char* e) {
    if (!err) err = e;
    return false;
  }
  void blanks() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Blanks, then 1..max_digits digits.
  bool number(std::size_t max_digits, std::int64_t& out) {
    blanks();
    if (at_end()) return set(kPremature);
    // Counting from the first digit keeps skipped blanks out of max_digits. Digits over the limit
    // stay unread for the next step: in "20245-01-01" the year takes 2024 and lit('-') then fails
    // on the 5.
    const std::size_t start = i;
    out = 0;
    while (!at_end() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    if (i == start) return set(kInvalidChars);
    return true;
  }
  // Exactly n digits, no blanks (the parts of a numeric offset).
  bool fixed(std::size_t n, std::int64_t& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (at_end()) return set(kPremature);
      if (s[i] < '0' || s[i] > '9') return set(kInvalidChars);
      out = out * 10 + (s[i] - '0');
    }
    return true;
  }
  bool lit(char c) {
    if (at_end()) return set(kPremature);
    if (s[i] != c) return set(kInvalidChars);
    ++i;
    return true;
  }
};

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already lie in 1..12, as it indexes the table unchecked; parse_batch_instant tests the
// month earlier in the same condition.
std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Works in two stages: the syntax is read to the end of the text, and the date and time ranges are
// tested only after that. A text with month 13 and no offset is therefore reported as ending too
// early, not as out of range.
Result<json::Timestamp, std::string> parse_batch_instant(std::string_view text) {
  InstantScanner sc{text};
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int64_t offset = 0;

  bool ok = true;
  sc.blanks();
  std::int64_t year_sign = 1;
  if (!sc.at_end() && (text[sc.i] == '+' || text[sc.i] == '-')) {
    year_sign = text[sc.i] == '-' ? -1 : 1;
    ++sc.i;
  }
  ok = sc.number(4, year) && sc.lit('-') && sc.number(2, month) && sc.lit('-') && sc.number(2, day);
  year *= year_sign;
  // A T is consumed here, while a blank is only recognised and left for number(2, hour) to skip.
  // One of them is required, so "2024-05-0110:00:00Z" is refused.
  if (ok) {
    if (sc.at_end()) {
      ok = sc.set(kPremature);
    } else if (text[sc.i] == 'T' || text[sc.i] == 't') {
      ++sc.i;
    } else if (text[sc.i] != ' ' && text[sc.i] != '\t') {
      ok = sc.set(kInvalidChars);
    }
  }
  ok = ok && sc.number(2, hour) && sc.lit(':') && sc.number(2, minute) && sc.lit(':') && sc.number(2, second);
  if (ok && !sc.at_end() && text[sc.i] == '.') {
    ++sc.i;
    const std::size_t start = sc.i;
    int n = 0;
    for (; !sc.at_end() && text[sc.i] >= '0' && text[sc.i] <= '9'; ++sc.i) {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and nanos
      // stays at most 999,999,999.
      if (n < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(text[sc.i] - '0');
        ++n;
      }
    }
    if (sc.i == start) ok = sc.set(sc.at_end() ? kPremature : kInvalidChars);
    // Scales a short fraction to nanoseconds: ".25" gives 25 with n = 2, and seven more factors of
    // ten make 250,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (ok) {
    sc.blanks();
    if (sc.at_end()) {
      ok = sc.set(kPremature);
    } else if (text[sc.i] == 'Z' || text[sc.i] == 'z') {
      ++sc.i;
    } else if (text[sc.i] == '+' || text[sc.i] == '-') {
      const std::int64_t sign = text[sc.i] == '-' ? -1 : 1;
      ++sc.i;
      std::int64_t oh = 0, om = 0;
      ok = sc.fixed(2, oh);
      // With or without the colon, "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19,800
      // seconds.
      if (ok && !sc.at_end() && text[sc.i] == ':') ++sc.i;
      ok = ok && sc.fixed(2, om);
      if (ok && (oh > 23 || om > 59)) ok = sc.set(kOutOfRange);
      offset = sign * (oh * 3600 + om * 60);
    } else if (text.size() - sc.i >= 3 && (text[sc.i] | 0x20) == 'u' && (text[sc.i + 1] | 0x20) == 't' &&
               (text[sc.i + 2] | 0x20) == 'c') {
      sc.i += 3;
    } else {
      ok = sc.set(kInvalidChars);
    }
  }
  if (ok) {
    sc.blanks();
    if (!sc.at_end()) ok = sc.set(kTrailing);
  }
  // Each path that clears ok went through set, so err is not null here. A new failure path must do
  // the same, as building a std::string from null is undefined.
  if (!ok) return fail(std::string(sc.err));
  // The month is tested before the day because days_in_month indexes by it. Second 60 is accepted
  // in any minute, not just at 23:59.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail(std::string(kOutOfRange));
  }
  const bool leap_second = second == 60;
  const std::int64_t days = civil::to_days(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00. For 23:59:60.5Z the
  // seconds count stands at 23:59:59 and the nanoseconds become 1,500,000,000, which still fits 32
  // bits.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + (leap_second ? 59 : second) - offset;
  // Batch instants are written back in UTC (the scrubber's round trip) with a signed year of at
  // least four digits, which this reader takes up to four: an offset that carries the instant past
  // year 9999 either way would give a batch that cannot be read back.
  if (secs < kFirstSignedYearSecond || secs > civil::kLastFourDigitYearSecond) return fail(std::string(kOutOfRange));
  // A leap second is held inside second 59, as json::Timestamp does everywhere.
  return json::Timestamp{secs, nanos + (leap_second ? 1'000'000'000u : 0u)};
}

}  // namespace quarn::ingest

// ---------------------------------------------------------------------------------------------
// The event's codec (the wire form's declarations are ingest/wire/batch_records.hpp).

namespace json = quarn::json;
namespace ingest = quarn::ingest;
namespace wd = quarn::ingest::wire_detail;

bool quarn::json::Codec<ingest::BatchEvent>::read(Reader& r, ingest::BatchEvent& out) {
  // The event's members are looked at for the tag before its body is read; the body's values
  // answer in the buffered shapes.
  quarn::verify::BufferedEventScope buffered;
  wd::TaggedEvent tagged;
  if (!Codec<wd::TaggedEvent>::read(r, tagged)) return false;
  // out is assigned only after the whole event was read. The variant has a single alternative, so
  // std::get cannot throw.
  out = std::move(std::get<ingest::BatchEvent>(tagged.v));
  return true;
}

// Appends to out. The tag and member names are spelled by hand, so they have to stay equal to
// those in the TaggedEvent and BatchEvent declarations.
void quarn::json::Codec<ingest::BatchEvent>::write(std::string& out, const ingest::BatchEvent& v) {
  out.append(R"({"event_type":"complete_trace","trace":)");
  Codec<quarn::verify::CompleteTrace>::write(out, v.trace);
  out.append(R"(,"trace_level":)");
  Codec<quarn::verify::TraceLevel>::write(out, v.trace_level);
  out.push_back('}');
}

namespace quarn::ingest {

// ---------------------------------------------------------------------------------------------
// Reading and the batch rules.

namespace {

// Checks no rule; it unwraps the two instants and takes over the strings and events, leaving w
// spent.
BatchEnvelope from_wire(wd::WireEnvelope&& w) {
  BatchEnvelope b;
  b.events = std::move(w.events);
  b.batch_timestamp = w.batch_timestamp.instant;
  b.consent_timestamp = w.consent_timestamp.instant;
  b.trace_level = w.trace_level;
  b.trace_schema_version = std::move(w.trace_schema_version);
  b.correlation_metadata = std::move(w.correlation_metadata);
  return b;
}

std::string_view json_type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new kind is left out.
  return "null";
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool has_opt_nul(const std::optional<std::string>& s) { return s && has_nul(std::string_view(*s)); }

// The first member of a trace, as stored, whose text holds U+0000; empty when there is none.
// Database text columns cannot hold that character (a bound text would be cut there).
std::string_view member_with_nul(const verify::CompleteTrace& t) {
  // The order of the entries decides which name is reported. The names are literals, so the
  // returned view stays valid after the call. cohort_scope needs no entry, because
  // validate_batch_envelope matches it against the closed set before calling this.
  const std::pair<bool, std::string_view> texts[] = {
      {has_nul(t.trace_id), "trace_id"},
      {has_nul(t.thought_id), "thought_id"},
      {has_opt_nul(t.task_id), "task_id"},
      {has_nul(t.agent_id_hash), "agent_id_hash"},
      {has_nul(t.trace_schema_version), "trace_schema_version"},
      {has_opt_nul(t.cohort_target_id), "cohort_target_id"},
      {has_nul(t.signature), "signature"},
      {has_nul(t.signature_key_id), "signature_key_id"},
      {has_opt_nul(t.signature_ml_dsa_65), "signature_ml_dsa_65"},
      {has_opt_nul(t.pubkey_ml_dsa_65), "pubkey_ml_dsa_65"},
      {has_opt_nul(t.pqc_key_id), "pqc_key_id"},
  };
  for (const auto& [nul, name] : texts)
    if (nul) return name;
  if (const auto& p = t.deployment_profile) {
    if (has_nul(p->agent_role) || has_nul(p->agent_template) || has_nul(p->deployment_domain) ||
        has_nul(p->deployment_type) || has_opt_nul(p->deployment_region) || has_nul(p->deployment_trust_mode)) {
      return "deployment_profile";
    }
  }
  // Member names are searched as well as values, since decompose_trace copies the whole data
  // object into the row's payload.
  for (const auto& c : t.components) {
    for (const auto& m : c.data.object)
      if (has_nul(m.key) || json::contains_nul(m.value)) return "data";
  }
  return {};
}

// The first of a trace's texts that land in an indexed column (its ids, each component's agent,
// the cohort target, the deployment domain of the factor rollups and the model of a language-model
// call) that is over the one limit of key texts, worded "<member> is longer than 512 bytes (got
// N)"; nothing when every one fits. PostgreSQL could not index a longer one.
std::optional<std::string> member_too_long(const verify::CompleteTrace& t) {
  if (auto too_long = store::key_text_too_long(
          {{"trace_id", t.trace_id}, {"thought_id", t.thought_id}, {"agent_id_hash", t.agent_id_hash}})) {
    return too_long;
  }
  if (auto too_long = store::key_text_too_long("task_id", t.task_id)) return too_long;
  if (auto too_long = store::key_text_too_long("cohort_target_id", t.cohort_target_id)) return too_long;
  if (const auto& p = t.deployment_profile) {
    if (auto too_long = store::key_text_too_long("deployment_profile.deployment_domain",
                                                std::string_view(p->deployment_domain))) {
      return too_long;
    }
  }
  for (const auto& c : t.components) {
    if (auto too_long = store::key_text_too_long("components.agent_id_hash", c.agent_id_hash)) return too_long;
    // The model is limited only for language-model calls; a "model" member of another event type
    // is not looked at. A missing or non-string model passes here too.
    if (c.event_type != verify::TraceEventType::LlmCall) continue;
    if (const json::Value* model = c.data.object.find("model")) {
      if (const std::string* text = model->if_string()) {
        if (auto too_long = store::key_text_too_long("data.model", std::string_view(*text))) return too_long;
      }
    }
  }
  return std::nullopt;
}

// Message text only, and nothing ties it to kCohortScopes: a scope added there has to be added
// here as well.
constexpr std::string_view kCohortScopeList = "self|family|community|affiliations|species|biosphere|federation";

}  // namespace

bool is_cohort_scope(std::string_view scope) noexcept {
  for (auto s : kCohortScopes)
    if (s == scope) return true;
  return false;
}

Result<void, errors::SchemaError> check_json_depth(const json::Value& value, std::uint32_t depth) {
  // Tested before descending, so the recursion ends one level past the limit however deep the
  // input is. An empty array at depth 32 passes, while the same array holding one number is
  // refused, because that number stands at depth 33.
  if (depth > kMaxComponentDataDepth) return fail(errors::SchemaError::data_too_deep());
  if (const auto* a = value.if_array()) {
    for (const auto& e : *a)
      if (auto r = check_json_depth(e, depth + 1); !r) return r;
  } else if (const auto* o = value.if_object()) {
    for (const auto& m : *o)
      if (auto r = check_json_depth(m.value, depth + 1); !r) return r;
  }
  return {};
}

Result<void, errors::SchemaError> validate_batch_envelope(const BatchEnvelope& batch) {
  if (!verify::is_known_trace_schema_version(batch.trace_schema_version)) {
    return fail(errors::SchemaError::unsupported_version(batch.trace_schema_version));
  }
  // An "events" array that is present but empty is reported as a missing field too.
  if (batch.events.empty()) return fail(errors::SchemaError::missing_field("events"));
  for (const auto& event : batch.events) {
    const auto& trace = event.trace;
    for (const auto& component : trace.components) {
      // Depth comes before the other walk over component data, so member_with_nul meets only
      // values of bounded nesting.
      for (const auto& m : component.data.object)
        if (auto r = check_json_depth(m.value, 1); !r) return r;
    }
    // The trace's own version decides, not the envelope's, so one batch can hold traces with and
    // without this duty.
    if (trace.trace_schema_version == "2.7.9" && !trace.deployment_profile) {
      return fail(errors::SchemaError::missing_field("deployment_profile"));
    }
    // A scope outside the closed set would only fail at the row insert, after verification and
    // scrubbing; it is a fault of the batch, so it is refused here with the other batch rules.
    if (!is_cohort_scope(trace.cohort_scope)) {
      bool clipped = false;
      // The text comes from the batch and can be long, so the message quotes a clipped piece and
      // marks the cut with dots.
      std::string got(json::clip_for_message(trace.cohort_scope, clipped));
      if (clipped) got.append("...");
      return fail(errors::SchemaError::field_type_mismatch("cohort_scope", std::string(kCohortScopeList),
                                                           std::move(got)));
    }
    if (auto name = member_with_nul(trace); !name.empty()) {
      return fail(errors::SchemaError::malformed_json("string holds U+0000 in member `" + std::string(name) + "`"));
    }
    if (auto too_long = member_too_long(trace)) return fail(errors::SchemaError::malformed_json(std::move(*too_long)));
  }
  return {};
}

Result<BatchEnvelope, errors::SchemaError> parse_batch_envelope(std::string_view body) {
  auto wire = json::decode<wd::WireEnvelope>(body);
  if (!wire) return fail(errors::SchemaError::malformed_json(wire.error().message()));
  BatchEnvelope batch = from_wire(std::move(*wire));
  if (auto ok = validate_batch_envelope(batch); !ok) return fail(std::move(ok.error()));
  return batch;
}

Result<BatchEnvelope, json::Error> batch_envelope_from_value(const json::Value& value) {
  auto wire = json::decode_value<wd::WireEnvelope>(value);
  if (!wire) return fail(std::move(wire.error()));
  return from_wire(std::move(*wire));
}

Result<std::uint32_t, errors::SchemaError> read_attempt_index(const json::Object& data) {
  const json::Value* v = data.find("attempt_index");
  // decompose_trace tells this error apart from the others and may take it as index 0, so absence
  // must keep its own error kind.
  if (!v) return fail(errors::SchemaError::missing_field("attempt_index"));
  const auto i = v->as_i64();
  if (!i) {
    return fail(errors::SchemaError::field_type_mismatch("attempt_index", "integer", std::string(json_type_name(*v))));
  }
  if (*i < 0) return fail(errors::SchemaError::negative_attempt_index(*i));
  // The limit is widened so that both sides compare as signed 64-bit values. 1024 passes and 1025
  // does not; after both range tests the narrowing cast loses nothing.
  if (*i > static_cast<std::int64_t>(kMaxAttemptIndex)) {
    return fail(errors::SchemaError::attempt_index_out_of_range(*i, kMaxAttemptIndex));
  }
  return static_cast<std::uint32_t>(*i);
}

// ---------------------------------------------------------------------------------------------
// Writers.

json::Value correlation_metadata_to_value(const CorrelationMetadata& m) {
  std::vector<json::Member> members;
  auto add = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) members.push_back({std::string(name), *v});
  };
  add("deployment_region", m.deployment_region);
  add("deployment_type", m.deployment_type);
  add("agent_role", m.agent_role);
  add("agent_template", m.agent_template);
  add("user_location", m.user_location);
  add("user_timezone", m.user_timezone);
  add("user_latitude", m.user_latitude);
  add("user_longitude", m.user_longitude);
  return json::Object::from_unsorted(std::move(members));
}

Result<json::Value, std::string> complete_trace_to_value(const verify::CompleteTrace& trace) {
  return verify::serialize_complete_trace(trace);
}

Result<json::Value, std::string> batch_envelope_to_value(const BatchEnvelope& batch) {
  json::Array events;
  events.reserve(batch.events.size());
  for (const auto& event : batch.events) {
    auto trace = complete_trace_to_value(event.trace);
    // One trace that cannot be written fails the whole batch; no shortened batch is returned.
    if (!trace) return fail(std::move(trace.error()));
    // Has to keep the shape the BatchEvent codec writes as text, since both are read through the
    // same tagged declaration.
    events.push_back(json::Object::from_unsorted({
        {"event_type", "complete_trace"},
        {"trace", std::move(*trace)},
        {"trace_level", verify::trace_level_str(event.trace_level)},
    }));
  }
  std::vector<json::Member> members;
  members.push_back({"events", std::move(events)});
  members.push_back({"batch_timestamp", json::format_rfc3339(batch.batch_timestamp)});
  members.push_back({"consent_timestamp", json::format_rfc3339(batch.consent_timestamp)});
  members.push_back({"trace_level", verify::trace_level_str(batch.trace_level)});
  members.push_back({"trace_schema_version", batch.trace_schema_version});
  // Metadata that is present with no texts set is written as an empty object, so it stays distinct
  // from absent metadata.
  if (batch.correlation_metadata) {
    members.push_back({"correlation_metadata", correlation_metadata_to_value(*batch.correlation_metadata)});
  }
  return json::Value(json::Object::from_unsorted(std::move(members)));
}

}  // namespace quarn::ingest

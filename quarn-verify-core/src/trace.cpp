/*
 * Converts trace records between JSON and their C++ types, and parses the timestamps they carry.
 * The codecs at the end drive the reading: enum values go through the vocabulary tables at the
 * top, timestamps through parse_wire_timestamp(), and records through a shared reader. A
 * thread-local flag, set by BufferedEventScope, switches enum and record reading to a second set
 * of shape rules and error messages, so the scope must be alive on the reading thread while
 * decoding runs. The serialize functions build JSON values from the same records and decide which
 * optional members are left out.
 */
#include "quarn/verify/trace.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/civil_time.hpp"

namespace quarn::verify {

// ---------------------------------------------------------------------------------------------
// Vocabularies.

namespace {

// Position is meaning in these three tables: the conversions below cast an index to the enum and
// back, so entries must stay in the order of the enumerators.
constexpr std::array<std::string_view, 3> kTraceLevels = {"generic", "detailed", "full_traces"};
constexpr std::array<std::string_view, 9> kComponentTypes = {
    "observation", "context", "rationale", "conscience", "action", "verb_second_pass", "llm_call", "deferral_routed",
    "unknown"};
constexpr std::array<std::string_view, 12> kEventTypes = {
    "THOUGHT_START",   "SNAPSHOT_AND_CONTEXT",    "DMA_RESULTS",       "IDMA_RESULT",
    "ASPDMA_RESULT",   "TSASPDMA_RESULT",         "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
    "ACTION_RESULT",   "LLM_CALL",                "ROUND_COMPLETE",    "UNKNOWN"};

}  // namespace

// The index is not range checked here or in the two functions below, so the argument must be a
// declared enumerator.
std::string_view trace_level_str(TraceLevel v) { return kTraceLevels[static_cast<std::size_t>(v)]; }
std::string_view component_type_str(ComponentType v) { return kComponentTypes[static_cast<std::size_t>(v)]; }
std::string_view event_type_str(TraceEventType v) { return kEventTypes[static_cast<std::size_t>(v)]; }

// Does not fail: text outside the table, the empty string included, becomes Unknown. The original
// spelling is not kept, so a caller that needs it must hold on to the text.
ComponentType component_type_from_str(std::string_view s) {
  // The loop stops before the last entry, which is the name of the fallback and gives the same
  // result through the return below.
  for (std::size_t i = 0; i + 1 < kComponentTypes.size(); ++i)
    if (kComponentTypes[i] == s) return static_cast<ComponentType>(i);
  return ComponentType::Unknown;
}
TraceEventType event_type_from_str(std::string_view s) {
  for (std::size_t i = 0; i + 1 < kEventTypes.size(); ++i)
    if (kEventTypes[i] == s) return static_cast<TraceEventType>(i);
  return TraceEventType::Unknown;
}
// Levels have no fallback entry, so the whole table is searched and a miss is nullopt, which the
// codec turns into an error.
std::optional<TraceLevel> trace_level_from_str(std::string_view s) {
  for (std::size_t i = 0; i < kTraceLevels.size(); ++i)
    if (kTraceLevels[i] == s) return static_cast<TraceLevel>(i);
  return std::nullopt;
}

bool is_known_trace_schema_version(std::string_view v) {
  for (auto k : kSupportedTraceSchemaVersions)
    if (k == v) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Wire timestamps.

Result<WireTimestamp, std::string> parse_wire_timestamp(std::string_view s) {
  // These texts are the error values handed to the caller, and the codec passes them on through
  // Reader::fail.
  static const std::string kPremature = "premature end of input";
  static const std::string kInvalid = "input contains invalid characters";
  static const std::string kRange = "input is out of range";
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. Nineteen
  // is the length of "2024-01-31T12:00:00". As this runs first, a short text such as "abc" is
  // reported as premature end and not as invalid characters.
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < 19) return fail(kPremature);

  std::size_t p = 0;
  std::string err;
  // Reads exactly n digits and moves p along; on failure err is set and p stays at the offending
  // position. The comma expressions assign err and then yield false.
  auto digits = [&](int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (p >= s.size()) return err = kPremature, false;
      if (s[p] < '0' || s[p] > '9') return err = kInvalid, false;
      out = out * 10 + (s[p] - '0');
    }
    return true;
  };
  auto lit = [&](auto accept) {
    if (p >= s.size()) return err = kPremature, false;
    if (!accept(s[p])) return err = kInvalid, false;
    ++p;
    return true;
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };
  int year, month, day, hour, minute, second;
  // The chain stops at the first failing piece, so err describes that piece, and the six numbers
  // are used only after all of them have been read.
  if (!digits(4, year) || !lit(is('-')) || !digits(2, month) || !lit(is('-')) || !digits(2, day) ||
      !lit([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, hour) || !lit(is(':')) ||
      !digits(2, minute) || !lit(is(':')) || !digits(2, second)) {
    return fail(err);
  }
  std::uint32_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    // A dot needs at least one digit after it. Even at the end of the text, a bare dot counts as
    // an invalid character, not as premature end.
    if (p >= s.size() || s[p] < '0' || s[p] > '9') return fail(kInvalid);
    int n = 0;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++n) {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded,
      // and nanos cannot overflow.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[p] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with n at 1, and eight
    // multiplications make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // The zone is mandatory, so a text that ends after the seconds or the fraction is refused.
  if (p >= s.size()) return fail(kPremature);
  int offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else {
    int sign = 1;
    if (s[p] == '+') {
      ++p;
    } else if (s[p] == '-') {
      sign = -1;
      ++p;
    } else if (s.substr(p, 3) == "\xE2\x88\x92") {
      sign = -1;
      p += 3;
    } else {
      return fail(kInvalid);
    }
    int oh, om;
    if (!digits(2, oh) || !lit(is(':')) || !digits(2, om)) return fail(err);
    if (oh > 23 || om > 59) return fail(kRange);
    // In seconds east of UTC: "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (p != s.size()) return fail(std::string("trailing input"));

  // Needs m in 1 to 12 because it indexes the table. The range test below checks month before it
  // calls this. 2000 and 2024 are leap years, 1900 is not.
  auto days_in_month = [](int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  // Second 60 is let through for leap seconds, and is folded into second 59 below.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail(kRange);
  }
  const bool leap_second = second == 60;
  const std::int64_t days = civil::to_days(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to get UTC, so 12:00:00+02:00 becomes 10:00:00. That can move the
  // year too: 9999-12-31T23:59:59-01:00 lands in year 10000 and is refused by the next test. For
  // second 60, the second is counted as 59 and the extra one goes into nanos, which then lies
  // between 1000000000 and 1999999999.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + (leap_second ? 59 : second) - offset;
  // The instant is stored and written as RFC 3339 text; one the offset carries out of the four-digit
  // years would be stored and then fail to read back.
  if (!civil::in_four_digit_years(secs)) return fail(kRange);
  // A leap second is held inside second 59, as everywhere else in the system.
  return WireTimestamp{std::string(s), json::Timestamp{secs, nanos + (leap_second ? 1'000'000'000u : 0u)}};
}

// ---------------------------------------------------------------------------------------------
// Readers and writers.

namespace {
// One flag per thread, so decoding a buffered event on one thread does not change how another
// thread reads.
thread_local bool t_buffered_event = false;
}  // namespace

// Saves the earlier value instead of assuming false, so scopes can be nested: leaving an inner one
// keeps the outer one in force. Scopes must end in reverse order on the thread that created them.
BufferedEventScope::BufferedEventScope() noexcept : previous_(t_buffered_event) { t_buffered_event = true; }
BufferedEventScope::~BufferedEventScope() { t_buffered_event = previous_; }
bool reading_buffered_event() noexcept { return t_buffered_event; }

Result<CompleteTrace, json::Error> deserialize_complete_trace(std::string_view text) {
  return json::decode<CompleteTrace>(text);
}

Result<CompleteTrace, json::Error> complete_trace_from_value(const json::Value& v) {
  return json::decode_value<CompleteTrace>(v);
}

namespace {

// Keeps an absent text in the output as a default-constructed Value, where the other optional
// members are left out altogether.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

json::Value serialize_deployment_profile(const DeploymentProfile& p) {
  return json::Object::from_unsorted({
      {"agent_role", p.agent_role},
      {"agent_template", p.agent_template},
      {"deployment_domain", p.deployment_domain},
      {"deployment_type", p.deployment_type},
      {"deployment_region", opt_text(p.deployment_region)},
      {"deployment_trust_mode", p.deployment_trust_mode},
  });
}

// The timestamp is written from its stored text, not rebuilt from the parsed instant, so its
// spelling, offset and fraction digits survive a round trip.
json::Value serialize_trace_component(const TraceComponent& c) {
  std::vector<json::Member> m = {
      {"component_type", component_type_str(c.component_type)},
      {"event_type", event_type_str(c.event_type)},
      {"timestamp", c.timestamp.text},
      {"data", c.data.object},
  };
  if (c.agent_id_hash) m.push_back({"agent_id_hash", *c.agent_id_hash});
  return json::Object::from_unsorted(std::move(m));
}

json::Value serialize_complete_trace(const CompleteTrace& t) {
  std::vector<json::Member> m;
  m.push_back({"trace_id", t.trace_id});
  m.push_back({"thought_id", t.thought_id});
  if (t.task_id) m.push_back({"task_id", *t.task_id});
  m.push_back({"agent_id_hash", t.agent_id_hash});
  m.push_back({"started_at", t.started_at.text});
  m.push_back({"completed_at", t.completed_at.text});
  m.push_back({"trace_level", trace_level_str(t.trace_level)});
  m.push_back({"trace_schema_version", t.trace_schema_version});
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) components.push_back(serialize_trace_component(c));
  m.push_back({"components", std::move(components)});
  if (t.deployment_profile) m.push_back({"deployment_profile", serialize_deployment_profile(*t.deployment_profile)});
  // "federation" is the implied scope and is not written; other values are. The remaining optional
  // members appear only when they are set.
  if (t.cohort_scope != "federation") m.push_back({"cohort_scope", t.cohort_scope});
  if (t.cohort_target_id) m.push_back({"cohort_target_id", *t.cohort_target_id});
  m.push_back({"signature", t.signature});
  m.push_back({"signature_key_id", t.signature_key_id});
  if (t.signature_ml_dsa_65) m.push_back({"signature_ml_dsa_65", *t.signature_ml_dsa_65});
  if (t.pubkey_ml_dsa_65) m.push_back({"pubkey_ml_dsa_65", *t.pubkey_ml_dsa_65});
  if (t.pqc_key_id) m.push_back({"pqc_key_id", *t.pqc_key_id});
  return json::Object::from_unsorted(std::move(m));
}

}  // namespace quarn::verify

// ---------------------------------------------------------------------------------------------
// Codecs.

namespace quarn::json {

// The token is checked first so that a non-string gets a type error; a string that does not parse
// as a timestamp gets the parser's own message.
bool Codec<verify::WireTimestamp>::read(Reader& r, verify::WireTimestamp& out) {
  if (r.peek() != Token::String) return r.fail_invalid_type("a string");
  std::string text;
  if (!r.read_string(text)) return false;
  auto t = verify::parse_wire_timestamp(text);
  if (!t) return r.fail(std::move(t.error()));
  out = std::move(*t);
  return true;
}

bool Codec<verify::ComponentData>::read(Reader& r, verify::ComponentData& out) {
  if (r.peek() != Token::Object) return r.fail_invalid_type("a map");
  Value v;
  if (!r.read_value(v)) return false;
  // The peek above has established that the value is an object, so if_object() is not null here,
  // and v is a local that can be moved from.
  out.object = std::move(*v.if_object());
  return true;
}

void Codec<verify::ComponentData>::write(std::string& out, const verify::ComponentData& v) {
  write_value(out, Value(v.object));
}

namespace {

// A vocabulary value: a string, or an object with exactly one member named by the text whose value
// is null. Null, numbers, booleans and arrays are not values at all here.
bool read_variant_text_direct(Reader& r, std::string& text) {
  // Both "generic" and {"generic": null} give the text generic. End of input and invalid tokens
  // are reported as a type error, while null, numbers, booleans and arrays get "expected value".
  const Token t = r.peek();
  if (t == Token::String) return r.read_string(text);
  if (t != Token::Object) {
    if (t == Token::End || t == Token::Invalid) return r.fail_invalid_type("a string");
    return r.fail("expected value");
  }
  if (!r.enter_object()) return false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  // next_key gives a negative number on error, zero at the end of the object and a positive number
  // when it has found a key.
  int k = r.next_key(first, key, scratch);
  if (k < 0) return false;
  if (k == 0) return r.fail_invalid_value("an empty map", "a string");
  // The name is copied out now because the next call to next_key reuses both key and scratch.
  text.assign(key);
  if (!r.try_null()) return r.fail_invalid_type("unit variant");
  k = r.next_key(first, key, scratch);
  if (k < 0) return false;
  if (k > 0) return r.fail("invalid length 2, expected map with a single key");
  return true;
}

// The same inside a buffered batch event: the object form must hold exactly one member (counted
// before anything is read), whose value is null or an empty object; any other shape is a type
// refusal against "string or map".
bool read_variant_text_buffered(Reader& r, std::string& text) {
  // Works in two passes: the first counts members while skipping their values, then the reader is
  // rewound and the single member is read. An object with two members is therefore refused for its
  // size even when its first value would also be wrong.
  const Token t = r.peek();
  if (t == Token::String) return r.read_string(text);
  if (t != Token::Object) return r.fail_invalid_type("string or map");
  const Reader::Mark start = r.mark();
  if (!r.enter_object()) return false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  std::size_t members = 0;
  for (;;) {
    const int k = r.next_key(first, key, scratch);
    if (k < 0) return false;
    if (k == 0) break;
    ++members;
    if (!r.skip_value()) return false;
  }
  if (members != 1) {
    // Goes back to the start of the object before reporting, since the counting pass has moved the
    // reader to its end.
    r.rewind(start);
    return r.fail_invalid_value("map", "map with a single key");
  }
  r.rewind(start);
  (void)r.enter_object();
  first = true;
  if (r.next_key(first, key, scratch) <= 0) return false;
  text.assign(key);
  // Besides null, an empty object is accepted as the value here, so {"LLM_CALL": {}} is read in a
  // buffered event but refused by the direct reader. A non-empty object is rewound before the type
  // error.
  if (!r.try_null()) {
    bool empty_map = false;
    if (r.peek() == Token::Object) {
      const Reader::Mark inner = r.mark();
      if (!r.enter_object()) return false;
      bool inner_first = true;
      const int k = r.next_key(inner_first, key, scratch);
      if (k < 0) return false;
      empty_map = k == 0;
      if (!empty_map) r.rewind(inner);
    }
    if (!empty_map) return r.fail_invalid_type("unit variant");
  }
  // The first pass found exactly one member, so this call is expected to reach the end of the
  // object and close it.
  return r.next_key(first, key, scratch) == 0;
}

bool read_variant_text(Reader& r, std::string& text) {
  return verify::reading_buffered_event() ? read_variant_text_buffered(r, text) : read_variant_text_direct(r, text);
}

// A record in its declared shapes; inside a buffered event an array longer than the record is an
// invalid length rather than trailing characters.
template <class T>
bool read_trace_record(Reader& r, T& out) {
  // Counts the array elements first and rewinds, so the normal reader still sees the array from
  // its start. Only arrays that are too long are refused here; shorter ones and objects go on to
  // read_record, which applies its own rules.
  constexpr std::size_t kFields = detail::kFieldCount<T>;
  if (verify::reading_buffered_event() && r.peek() == Token::Array) {
    const Reader::Mark start = r.mark();
    if (!r.enter_array()) return false;
    bool first = true;
    std::size_t n = 0;
    for (;;) {
      const int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) break;
      ++n;
      if (!r.skip_value()) return false;
    }
    r.rewind(start);
    if (n > kFields) return r.fail_invalid_length(n, std::to_string(kFields) + " elements in sequence");
  }
  return detail::read_record(r, out, Expect{"struct ", Describe<T>::def.name});
}

// Writes the object form only, although an array is also handled on reading. The first flag is
// handed to write_fields, starting true for a newly opened object.
template <class T>
void write_trace_record(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  detail::write_fields(out, v, first);
  out.push_back('}');
}

}  // namespace

bool Codec<verify::DeploymentProfile>::read(Reader& r, verify::DeploymentProfile& out) {
  return read_trace_record(r, out);
}
void Codec<verify::DeploymentProfile>::write(std::string& out, const verify::DeploymentProfile& v) {
  write_trace_record(out, v);
}
bool Codec<verify::TraceComponent>::read(Reader& r, verify::TraceComponent& out) { return read_trace_record(r, out); }
void Codec<verify::TraceComponent>::write(std::string& out, const verify::TraceComponent& v) {
  write_trace_record(out, v);
}
bool Codec<verify::CompleteTrace>::read(Reader& r, verify::CompleteTrace& out) { return read_trace_record(r, out); }
void Codec<verify::CompleteTrace>::write(std::string& out, const verify::CompleteTrace& v) {
  write_trace_record(out, v);
}

// An unknown level is an error, unlike component and event types, which fall back to Unknown. The
// names listed in the message repeat kTraceLevels and must be kept in step with it.
bool Codec<verify::TraceLevel>::read(Reader& r, verify::TraceLevel& out) {
  std::string text;
  if (!read_variant_text(r, text)) return false;
  auto v = verify::trace_level_from_str(text);
  if (!v) {
    static constexpr std::string_view kNames[] = {"generic", "detailed", "full_traces"};
    return r.fail(unknown_message("variant", text, kNames));
  }
  out = *v;
  return true;
}
void Codec<verify::TraceLevel>::write(std::string& out, verify::TraceLevel v) {
  write_string(out, verify::trace_level_str(v));
}

// Fails only when the JSON shape is wrong. A well-formed but unfamiliar name is read as Unknown,
// so newer names do not make a whole trace unreadable.
bool Codec<verify::ComponentType>::read(Reader& r, verify::ComponentType& out) {
  std::string text;
  if (!read_variant_text(r, text)) return false;
  out = verify::component_type_from_str(text);
  return true;
}
void Codec<verify::ComponentType>::write(std::string& out, verify::ComponentType v) {
  write_string(out, verify::component_type_str(v));
}

// Follows the same rule as component types: the shape can fail, the name cannot.
bool Codec<verify::TraceEventType>::read(Reader& r, verify::TraceEventType& out) {
  std::string text;
  if (!read_variant_text(r, text)) return false;
  out = verify::event_type_from_str(text);
  return true;
}
void Codec<verify::TraceEventType>::write(std::string& out, verify::TraceEventType v) {
  write_string(out, verify::event_type_str(v));
}

}  // namespace quarn::json

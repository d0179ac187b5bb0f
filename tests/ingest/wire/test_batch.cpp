// The trace batch: reading, the batch rules, the attempt index rule and the writers.
#include <gtest/gtest.h>

#include <string>

#include "ingest/wire/batch.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ingest = quarn::ingest;
namespace verify = quarn::verify;
namespace json = quarn::json;
using quarn::errors::SchemaError;

namespace {

// Holds the five members a profile gives here and leaves out deployment_region, which may be
// absent. It is a bare object, so callers splice it in after "deployment_profile": themselves.
constexpr std::string_view kProfile =
    R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m"})";

// Splices `data` in as raw JSON, so a test can pass "null" or an object nested too deeply.
// `event_type` is put between quotes, so a null or object event type needs a component written out
// by hand.
std::string component(std::string_view data = "{}", std::string_view event_type = "THOUGHT_START") {
  return std::string(R"({"component_type":"observation","event_type":")") + std::string(event_type) +
         R"(","timestamp":"2025-01-31T12:00:00Z","data":)" + std::string(data) + "}";
}

// A trace; `extra` holds further members, each followed by a comma.
std::string trace(std::string_view extra = "", std::string_view components = "") {
  // Empty text stands for one default component, so this helper cannot build a trace whose
  // components array is empty.
  const std::string comps = components.empty() ? component() : std::string(components);
  // `extra` lands before the components and the signature. A signature passed in `extra` is
  // therefore read first, and the fixed one at the end becomes the duplicate. No
  // trace_schema_version is written unless `extra` brings one.
  return std::string(R"({"trace_id":"t1","thought_id":"th1","agent_id_hash":"ah","started_at":"2025-01-31T12:00:00Z",)") +
         R"("completed_at":"2025-01-31T12:00:05Z","trace_level":"detailed",)" + std::string(extra) +
         R"("components":[)" + comps + R"(],"signature":"SIG","signature_key_id":"k1"})";
}

// The trace goes in as raw text, so it must already be complete JSON. Tests that need another tag,
// another level or the array form write the event out themselves.
std::string event(std::string_view trace_text) {
  return std::string(R"({"event_type":"complete_trace","trace":)") + std::string(trace_text) +
         R"(,"trace_level":"detailed"})";
}

// A batch; `extra` holds further envelope members, each followed by a comma.
std::string batch(std::string_view events, std::string_view extra = R"("trace_schema_version":"2.7.0",)") {
  // A caller that passes its own `extra` replaces the default text, version included. Tests that
  // still want "2.7.0" must repeat it, and passing "" gives a batch with no version at all.
  return std::string("{") + std::string(extra) + R"("events":[)" + std::string(events) +
         R"(],"batch_timestamp":"2025-01-31T12:00:00Z","consent_timestamp":"2025-01-30T00:00:00Z","trace_level":"detailed"})";
}

// With n = 3 and inner "1" this gives [[[1]]]. With an empty inner the innermost array is itself
// empty, so nothing sits below the last bracket; the depth tests rely on that difference.
std::string nested_arrays(int n, std::string_view inner) {
  return std::string(static_cast<std::size_t>(n), '[') + std::string(inner) + std::string(static_cast<std::size_t>(n), ']');
}

// `from` must occur in `s`: otherwise find gives npos and replace throws std::out_of_range. Only
// the first match changes, so replacing 2025-01-31T12:00:00Z in a default trace alters started_at
// and leaves the component's timestamp alone.
std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failure the caller goes on with a default envelope, so tests check the number of events or use
// at() before they reach into it.
ingest::BatchEnvelope parse_ok(std::string_view body) {
  auto b = ingest::parse_batch_envelope(body);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().display()) << "\n" << body;
  return b ? std::move(*b) : ingest::BatchEnvelope{};
}

// Returns a copy, because the parsed value the object belongs to ends with this call.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->if_object() ? *v->if_object() : json::Object{};
}

}  // namespace

// Each row is a body with its expected error kind and display text. Most rows start from the valid
// default batch and change one thing, so the error can be tied to that change.
TEST(BatchParse, Refusals) {
  struct Case {
    std::string body;
    std::string_view kind;
    std::string display;  // exact, or a prefix when it ends with "*"
  };
  // Valid by itself, so in the rows that put a byte order mark before it or a second value after
  // it, the addition alone causes the refusal.
  const std::string good = batch(event(trace()));
  // Two depth limits apply. In component data a value may sit inside at most 32 containers, the
  // data object included: the 1 within 32 arrays is inside 33 and is refused. For the whole body
  // the envelope is level 1, so 127 arrays in an unknown member reach level 128, one past the
  // limit. The version list binds the batch's own version; on a trace, "2.7.9" brings the demand
  // for a deployment_profile that is present and not null.
  const Case cases[] = {
      {"", "schema_malformed_json", "malformed JSON: EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "schema_malformed_json", "malformed JSON: EOF while parsing a value*"},
      {"{}", "schema_malformed_json", "malformed JSON: missing field `events`*"},
      {"\xEF\xBB\xBF" + good, "schema_malformed_json", "malformed JSON: expected value*"},
      {good + " {}", "schema_malformed_json", "malformed JSON: trailing characters*"},
      {"[]", "schema_malformed_json", "malformed JSON: invalid length 0, expected struct BatchEnvelope with 6 elements*"},
      {batch(event(trace()), R"("trace_schema_version":"9.9",)"), "schema_unsupported_version",
       R"(unsupported trace_schema_version: "9.9"; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])"},
      {batch(event(trace()), R"("trace_schema_version":"",)"), "schema_unsupported_version",
       R"(unsupported trace_schema_version: ""; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])"},
      {batch(""), "schema_missing_field", "missing required field: events"},
      {batch(event(trace(R"("trace_schema_version":"2.7.9",)"))), "schema_missing_field",
       "missing required field: deployment_profile"},
      {batch(event(trace(R"("trace_schema_version":"2.7.9","deployment_profile":null,)"))), "schema_missing_field",
       "missing required field: deployment_profile"},
      {batch(event(trace("", component(R"({"deep":)" + nested_arrays(32, "1") + "}")))), "schema_data_too_deep",
       "component data blob exceeds max depth (32)"},
      // The earliest offending event decides.
      {batch(event(trace(R"("trace_schema_version":"2.7.9",)")) + "," +
             event(trace("", component(R"({"deep":)" + nested_arrays(40, "1") + "}")))),
       "schema_missing_field", "missing required field: deployment_profile"},
      {batch(event(trace(R"("cohort_scope":"Federation",)"))), "schema_field_type_mismatch",
       "field cohort_scope has wrong type in component data: expected "
       "self|family|community|affiliations|species|biosphere|federation, got Federation"},
      {batch(event(trace(R"("cohort_scope":"",)"))), "schema_field_type_mismatch", "field cohort_scope*"},
      {batch(event(trace(R"("cohort_scope":"self ",)"))), "schema_field_type_mismatch", "field cohort_scope*"},
      {batch(event(trace(R"("cohort_scope":null,)"))), "schema_malformed_json",
       "malformed JSON: invalid type: null, expected a string*"},
      {batch(R"({"event_type":"partial_trace","trace":)" + trace() + R"(,"trace_level":"detailed"})"),
       "schema_malformed_json", "malformed JSON: unknown variant `partial_trace`, expected `complete_trace`*"},
      {batch(R"({"trace":)" + trace() + R"(,"trace_level":"detailed"})"), "schema_malformed_json",
       "malformed JSON: missing field `event_type`*"},
      {batch(R"(["complete_trace",)" + trace() + "]"), "schema_malformed_json",
       "malformed JSON: invalid length 1, expected struct variant BatchEvent::CompleteTrace with 2 elements*"},
      {batch(event(trace(R"("signature":"again",)"))), "schema_malformed_json",
       "malformed JSON: duplicate field `signature`*"},
      {batch(event(replace_first(trace(), R"("trace_id":"t1")", R"("trace_id":null)"))), "schema_malformed_json",
       "malformed JSON: invalid type: null, expected a string*"},
      {batch(event(trace()), R"("trace_schema_version":"2.7.0","correlation_metadata":{"user_latitude":51.5},)"),
       "schema_malformed_json", "malformed JSON: invalid type: floating point `51.5`, expected a string*"},
      {batch(event(trace()), R"("correlation_metadata":{"user_timezone":"a","user_timezone":"a"},)"),
       "schema_malformed_json", "malformed JSON: duplicate field `user_timezone`*"},
      {batch(event(replace_first(trace(), "2025-01-31T12:00:00Z", "2025-01-31T12:00:00"))),
       "schema_malformed_json", "malformed JSON: premature end of input*"},
      // Inside an event the records answer in their buffered shapes.
      {batch(event(trace("", R"({"component_type":"observation","event_type":null,"timestamp":"2025-01-31T12:00:00Z","data":{}})"))),
       "schema_malformed_json", "malformed JSON: invalid type: null, expected string or map*"},
      {batch(event(trace("", R"(["observation","LLM_CALL","2025-01-31T12:00:00Z",{},null,1])"))),
       "schema_malformed_json", "malformed JSON: invalid length 6, expected 5 elements in sequence*"},
      {batch(event(trace("", R"(["observation","LLM_CALL","2025-01-31T12:00:00Z"])"))), "schema_malformed_json",
       "malformed JSON: invalid length 3, expected struct TraceComponent with 5 elements*"},
      {batch(event(trace("", component("null")))), "schema_malformed_json",
       "malformed JSON: invalid type: null, expected a map*"},
      {batch(R"({"event_type":"complete_trace","trace":)" + trace() + R"(,"trace_level":"Detailed"})"),
       "schema_malformed_json",
       "malformed JSON: unknown variant `Detailed`, expected one of `generic`, `detailed`, `full_traces`*"},
      // Text columns cannot hold U+0000: refused with the batch, naming the member.
      {batch(event(replace_first(trace(), R"("thought_id":"th1")", R"("thought_id":"th\u0000")"))), "schema_malformed_json",
       "malformed JSON: string holds U+0000 in member `thought_id`"},
      {batch(event(trace("", component(R"({"a":{"b\u0000":1}})")))), "schema_malformed_json",
       "malformed JSON: string holds U+0000 in member `data`"},
      // Texts the trace tables index hold at most 512 bytes: refused with the batch, naming the member.
      {batch(event(replace_first(trace(), R"("trace_id":"t1")", R"("trace_id":")" + std::string(513, 't') + "\""))),
       "schema_malformed_json", "malformed JSON: trace_id is longer than 512 bytes (got 513)"},
      // The body as a whole nests at most 127 levels, the envelope being the first.
      {batch(event(trace()), R"("x":)" + nested_arrays(127, "") + ","), "schema_malformed_json",
       "malformed JSON: recursion limit exceeded*"},
  };
  for (const auto& c : cases) {
    // Cut to 300 characters so that a failure in one of the long nested bodies stays readable.
    SCOPED_TRACE(c.body.substr(0, 300));
    auto r = ingest::parse_batch_envelope(c.body);
    // Stops the whole test when a body is accepted, since error() may only be read on a refusal.
    // The rows after it are then not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // The star is cut off before comparing. It stands for whatever follows the fixed text, such as
    // the line and column that the first row spells out. An exact display text must therefore not
    // end in a star itself.
    if (c.display.ends_with('*')) {
      EXPECT_TRUE(r.error().display().starts_with(c.display.substr(0, c.display.size() - 1))) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

// Several bodies sit right at a limit and pair with a refused row in the test above: a trace_id of
// 512 bytes against 513, 126 arrays in an unknown member against 127, and 31 arrays around a
// number against 32. When a limit moves, both tests have to move with it.
TEST(BatchParse, Accepted) {
  // Trailing white space, 31 nested levels, 32 when the innermost is empty, an empty data object,
  // a "3.0.0" trace without profile inside a "2.7.0" batch, a 126-level unknown member.
  const std::string bodies[] = {
      batch(event(trace())) + " \n\t\r\n",
      batch(event(trace("", component(R"({"deep":)" + nested_arrays(31, "1") + "}")))),
      batch(event(trace("", component(R"({"deep":)" + nested_arrays(32, "") + "}")))),
      batch(event(trace(R"("trace_schema_version":"3.0.0",)"))),
      batch(event(trace(R"("trace_schema_version":"2.7.9","deployment_profile":)" + std::string(kProfile) + ","))),
      batch(event(trace()), R"("x":)" + nested_arrays(126, "") + ","),
      batch(event(trace(R"("cohort_scope":"family","cohort_target_id":"fam1",)"))),
      batch(event(trace(R"("trace_schema_version":"whatever",)"))),
      batch(event(replace_first(trace(), R"("trace_id":"t1")", R"("trace_id":")" + std::string(512, 't') + "\""))),
  };
  // The result is dropped because parse_ok reports the failure itself, with the error and the
  // body. Its check is not fatal, so the remaining bodies still run.
  for (const auto& b : bodies) parse_ok(b);
}

TEST(BatchParse, DefaultsAndShapes) {
  // The empty `extra` removes the version from the envelope, and the default trace has none
  // either, so both must fall back to "2.7.legacy".
  auto b = parse_ok(batch(event(trace()), ""));
  EXPECT_EQ(b.trace_schema_version, "2.7.legacy");
  EXPECT_FALSE(b.correlation_metadata);
  ASSERT_EQ(b.events.size(), 1u);
  // Refers into `b`, so it must not be used once `b` is assigned again below.
  const auto& t = b.events[0].trace;
  EXPECT_EQ(t.trace_schema_version, "2.7.legacy");
  EXPECT_EQ(t.cohort_scope, "federation");
  EXPECT_FALSE(t.task_id);
  EXPECT_FALSE(t.deployment_profile);
  EXPECT_EQ(b.events[0].trace_level, verify::TraceLevel::Detailed);

  // Unknown members are skipped at every level; a null task_id reads as none; vocabulary objects.
  b = parse_ok(batch(R"({"zz":[1,{"a":2}],"event_type":"complete_trace","trace":)" +
                         trace(R"("task_id":null,"unknown":{"x":1},)",
                               R"({"component_type":{"llm_call":{}},"event_type":{"LLM_CALL":null},"timestamp":"2025-01-31 10:00:00.5+02:00","data":{"n":1.50,"e":1e3,"d":1,"d":2},"other":7})") +
                         R"(,"trace_level":{"full_traces":null}})",
                     R"("trace_schema_version":"2.7.0","extra":null,)"));
  ASSERT_EQ(b.events.size(), 1u);
  // A vocabulary value may also be written as an object with the name as its single key, here
  // {"full_traces":null}. The component above does the same with {"llm_call":{}}.
  EXPECT_EQ(b.events[0].trace_level, verify::TraceLevel::FullTraces);
  const auto& c = b.events[0].trace.components.at(0);
  EXPECT_EQ(c.component_type, verify::ComponentType::LlmCall);
  EXPECT_EQ(c.event_type, verify::TraceEventType::LlmCall);
  // The timestamp of a component keeps its text as sent next to the instant worked out from it:
  // 10:00:00.5 at +02:00 is 08:00:00.500 in UTC.
  EXPECT_EQ(c.timestamp.text, "2025-01-31 10:00:00.5+02:00");
  EXPECT_EQ(json::format_rfc3339(c.timestamp.instant), "2025-01-31T08:00:00.500Z");
  // Numbers keep their spelling, so 1.50 and 1e3 are not rewritten. Of the two "d" members the
  // later one wins, and the keys come out sorted.
  EXPECT_EQ(json::to_text(json::Value(c.data.object)), R"({"d":2,"e":1e3,"n":1.50})");
  EXPECT_FALSE(b.events[0].trace.task_id);

  // Catch-all vocabulary values.
  b = parse_ok(batch(event(trace("", R"({"component_type":"LLM_CALL","event_type":"llm_call","timestamp":"2025-01-31T12:00:00Z","data":{}},)"
                                     R"({"component_type":"unknown","event_type":"THOUGHT_START ","timestamp":"2025-01-31T12:00:00Z","data":{}})"))));
  // Component and event types fall back to Unknown instead of refusing the batch. Matching is
  // exact: component names are lower case, event names upper case, and the trailing space in
  // "THOUGHT_START " is enough to miss. A trace_level is stricter, as "Detailed" is refused above.
  const auto& cs = b.events[0].trace.components;
  EXPECT_EQ(cs.at(0).component_type, verify::ComponentType::Unknown);
  EXPECT_EQ(cs.at(0).event_type, verify::TraceEventType::Unknown);
  EXPECT_EQ(cs.at(1).event_type, verify::TraceEventType::Unknown);
}

// Records may also arrive as arrays, where position alone decides the member. Changing the order
// in which a record's members are read would break these forms even while the object forms still
// pass.
TEST(BatchParse, PositionalForms) {
  // An envelope of four elements: legacy, no metadata. Events as [tag, trace, level]; a trace of 14.
  const std::string positional_trace =
      R"(["t1","th1",null,"ah","2025-01-31T12:00:00Z","2025-01-31T12:00:05Z","generic","2.7.0",[],null,"self",null,"SIG","k1"])";
  auto b = parse_ok(R"([[["complete_trace",)" + positional_trace +
                    R"(,"generic"]],"2025-01-31T12:00:00Z","2025-01-31T12:00:00Z","generic"])");
  // The array ends after the level, the fourth element. Version and metadata are the fifth and
  // sixth, so both take their defaults.
  EXPECT_EQ(b.trace_schema_version, "2.7.legacy");
  EXPECT_FALSE(b.correlation_metadata);
  ASSERT_EQ(b.events.size(), 1u);
  // cohort_scope is the eleventh element and signature_key_id the fourteenth. Checking both shows
  // that the nulls before them each used up a place.
  EXPECT_EQ(b.events[0].trace.cohort_scope, "self");
  EXPECT_EQ(b.events[0].trace.signature_key_id, "k1");
  // The trace array stops after the fourteenth element, so the members behind it read as none.
  EXPECT_FALSE(b.events[0].trace.pqc_key_id);

  // Three elements lack the level, which has no default. The length error names six elements
  // although four are enough, and it comes before the rule against an empty events list.
  auto short_envelope = ingest::parse_batch_envelope(R"([[],"2025-01-31T12:00:00Z","2025-01-31T12:00:00Z"])");
  ASSERT_FALSE(short_envelope);
  EXPECT_TRUE(short_envelope.error().display().starts_with(
      "malformed JSON: invalid length 3, expected struct BatchEnvelope with 6 elements"));
  auto long_envelope = ingest::parse_batch_envelope(
      R"([[],"2025-01-31T12:00:00Z","2025-01-31T12:00:00Z","generic","2.7.0",null,1])");
  // The seventh element is one more than the envelope has, and at this level it reads as trailing
  // characters. A component that is too long inside an event gives an invalid length instead, as
  // the table of refusals shows.
  ASSERT_FALSE(long_envelope);
  EXPECT_TRUE(long_envelope.error().display().starts_with("malformed JSON: trailing characters"));

  // A profile as six strings, metadata as three.
  b = parse_ok(batch(event(trace(R"("deployment_profile":["r","t","d","y",null,"m"],)")),
                     R"("trace_schema_version":"2.7.0","correlation_metadata":["eu","prod","agent"],)"));
  // In the array form the region is the fifth place and the trust mode the sixth, so the null must
  // be there to keep "m" in its place.
  const auto& p = b.events[0].trace.deployment_profile;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->deployment_trust_mode, "m");
  EXPECT_FALSE(p->deployment_region);
  ASSERT_TRUE(b.correlation_metadata);
  // Three elements fill the first three places, with the region first and the agent role third.
  // agent_template comes later and stays unset.
  EXPECT_EQ(b.correlation_metadata->deployment_region, "eu");
  EXPECT_EQ(b.correlation_metadata->agent_role, "agent");
  EXPECT_FALSE(b.correlation_metadata->agent_template);
}

TEST(BatchParse, BatchInstants) {
  // `utc` chooses the branch: when it is set the text must parse to that instant, and when it is
  // nullptr `error` must match exactly.
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused with `error`
    const char* error;
  };
  // The reader is lenient about blanks at the ends, single digits, the case of "UTC" and a missing
  // colon in the offset. Worked row: 3:04:05.25 at -01:30 is 04:34:05.250 in UTC. At the upper
  // edge, 9999-12-31T23:59:59 at -23:59 would be 23:58:59 on the first day of year 10000, so it is
  // refused although the written year is in range.
  const Case cases[] = {
      {"2025-01-31T12:00:00Z", "2025-01-31T12:00:00Z", nullptr},
      {"2025-01-31T12:00:00 UTC ", "2025-01-31T12:00:00Z", nullptr},
      {"2025-01-31 12:00:00 utc", "2025-01-31T12:00:00Z", nullptr},
      {"2025-01-31T12:00:00+0200", "2025-01-31T10:00:00Z", nullptr},
      {" 2025-1-5T3:4:5.25-01:30", "2025-01-05T04:34:05.250Z", nullptr},
      {"2025-01-31T12:00:00", nullptr, "premature end of input"},
      {"2025-02-30T00:00:00Z", nullptr, "input is out of range"},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z", nullptr},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", nullptr},
      {"-9999-01-01T00:00:00Z", "-9999-01-01T00:00:00Z", nullptr},
      // Offsets that carry the instant past year 9999 either way: its UTC text would not read back.
      {"9999-12-31T23:59:59-23:59", nullptr, "input is out of range"},
      {"-9999-01-01T00:00:00+00:01", nullptr, "input is out of range"},
      {"2025-01-31T12:00:00Zx", nullptr, "trailing input"},
      {"2025-01-31X12:00:00Z", nullptr, "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ingest::parse_batch_instant(c.text);
    if (c.utc) {
      ASSERT_TRUE(t) << t.error();
      // Compares the formatted text, so the row also fixes how the writer prints a fraction: .25
      // comes out as .250, and a whole second has none.
      EXPECT_EQ(json::format_rfc3339(*t), c.utc);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.error);
    }
  }
  // In the envelope the refusal is the batch's.
  auto r = ingest::parse_batch_envelope(replace_first(batch(event(trace())), "2025-01-30T00:00:00Z", "2025-01-30"));
  // The only date on the 30th in this batch is consent_timestamp, so that is the member cut down
  // to a bare date. The same reader error now carries the malformed JSON prefix.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("malformed JSON: premature end of input")) << r.error().display();
}

TEST(AttemptIndex, Table) {
  // `index` is signed and wider than the result so that -1 can mark a refusal beside the valid
  // range 0 to 1024.
  struct Case {
    const char* data;
    long long index;  // -1: refused
    std::string_view kind;
    const char* display;
  };
  // The spelling decides the type: 2.0 and 1e2 are whole numbers in value but are refused as
  // "number", while -0 reads as 0. 9223372036854775807 is the largest signed 64-bit value, so it
  // still counts as an integer and fails on range; one more no longer fits and fails on type. The
  // member name is matched with its case.
  const Case cases[] = {
      {R"({"attempt_index":0})", 0, "", ""},
      {R"({"attempt_index":1024})", 1024, "", ""},
      {R"({"attempt_index":-0})", 0, "", ""},
      {R"({"attempt_index":1025})", -1, "schema_attempt_index_out_of_range", "attempt_index out of range: got 1025, max 1024"},
      {R"({"attempt_index":9223372036854775807})", -1, "schema_attempt_index_out_of_range",
       "attempt_index out of range: got 9223372036854775807, max 1024"},
      {R"({"attempt_index":-1})", -1, "schema_negative_attempt_index", "attempt_index must be non-negative, got -1"},
      {R"({"attempt_index":"3"})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {R"({"attempt_index":2.0})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":1e2})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":9223372036854775808})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":null})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got null"},
      {R"({"attempt_index":[1]})", -1, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got array"},
      {R"({"Attempt_index":1})", -1, "schema_missing_field", "missing required field: attempt_index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = ingest::read_attempt_index(object(c.data));
    if (c.index >= 0) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, static_cast<std::uint32_t>(c.index));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  // The fields behind the caller's detail texts.
  auto mismatch = ingest::read_attempt_index(object(R"({"attempt_index":true})"));
  ASSERT_FALSE(mismatch);
  ASSERT_EQ(mismatch.error().fields().size(), 3u);
  // Field 2 is the type that was found, the last part of the display text. The size check before
  // it keeps the index in range.
  EXPECT_EQ(*mismatch.error().text_field(2), "bool");
}

// The input mixes unknown names, an extra profile member and odd number spellings, so the expected
// text shows what reading and writing back keeps and what it changes.
TEST(BatchWriters, Trace) {
  auto b = parse_ok(batch(
      event(trace(R"("task_id":"task","deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m","zz":1},)",
                  R"({"component_type":"Observation","event_type":"thought_start","timestamp":"2025-01-31 12:00:00+01:00","data":{"v":1.50,"w":-0}},)"
                  R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-01-31T12:00:00Z","data":{},"agent_id_hash":"c"})"))));
  auto v = ingest::complete_trace_to_value(b.events.at(0).trace);
  ASSERT_TRUE(v);
  // Names that were not recognised come back as "unknown" and "UNKNOWN", not as sent, and the
  // extra "zz" is gone. Timestamps keep their text and 1.50 its zero, but -0 becomes 0. An unset
  // deployment_region is written as null, while the component's agent_id_hash appears only where
  // it was given. The version is "2.7.legacy" although the batch says "2.7.0": a trace does not
  // take over the envelope's version.
  EXPECT_EQ(json::to_text(*v),
            R"({"agent_id_hash":"ah","completed_at":"2025-01-31T12:00:05Z","components":[)"
            R"({"component_type":"unknown","data":{"v":1.50,"w":0},"event_type":"UNKNOWN","timestamp":"2025-01-31 12:00:00+01:00"},)"
            R"({"agent_id_hash":"c","component_type":"llm_call","data":{},"event_type":"LLM_CALL","timestamp":"2025-01-31T12:00:00Z"}],)"
            R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_region":null,"deployment_trust_mode":"m","deployment_type":"y"},)"
            R"("signature":"SIG","signature_key_id":"k1","started_at":"2025-01-31T12:00:00Z","task_id":"task",)"
            R"("thought_id":"th1","trace_id":"t1","trace_level":"detailed","trace_schema_version":"2.7.legacy"})");

  // cohort_scope: left out only when exactly "federation".
  struct Scope {
    const char* scope;
    bool written;
  };
  for (const Scope s : {Scope{"federation", false}, Scope{"Federation", true}, Scope{"federation ", true}, Scope{"self", true}}) {
    // A fresh copy for each scope. Setting the member directly goes round the batch parser, which
    // would refuse "Federation".
    verify::CompleteTrace t = b.events.at(0).trace;
    t.cohort_scope = s.scope;
    auto w = ingest::complete_trace_to_value(t);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get("cohort_scope") != nullptr, s.written) << s.scope;
    // Closes the loop: a scope that was left out reads back as "federation", so leaving out
    // exactly that value loses nothing. The other spellings return unchanged, because this reader
    // does not check the vocabulary.
    auto back = verify::complete_trace_from_value(*w);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cohort_scope, s.scope);
  }
}

TEST(BatchWriters, EnvelopeAndRoundTrip) {
  // The first trace sets the optional signature and key members as well as a profile, the second
  // relies on defaults, and the metadata holds a null. Both kinds must survive the round trip.
  const std::string body = batch(
      event(trace(R"("trace_schema_version":"2.7.9","deployment_profile":)" + std::string(kProfile) +
                  R"(,"cohort_scope":"self","signature_ml_dsa_65":"pq","pubkey_ml_dsa_65":"pk","pqc_key_id":"pid",)",
                  component(R"({"attempt_index":1,"n":1e3})"))) +
          "," + event(trace()),
      R"("trace_schema_version":"3.0.0","correlation_metadata":{"user_latitude":"51.5","agent_role":"a","deployment_type":null},)");
  auto b = parse_ok(body);
  // Gives the batch an instant with a fraction and an offset. The envelope is written in UTC, so
  // 12:00:00.5 at +02:00 must appear as 10:00:00.500Z, unlike a trace timestamp, which keeps its
  // own text.
  b.batch_timestamp = *ingest::parse_batch_instant("2025-01-31T12:00:00.5+02:00");
  auto v = ingest::batch_envelope_to_value(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v->get("batch_timestamp")), R"("2025-01-31T10:00:00.500Z")");
  EXPECT_EQ(json::to_text(*v->get("consent_timestamp")), R"("2025-01-30T00:00:00Z")");
  // The deployment_type that was sent as null is left out, whereas an unset region in a trace's
  // profile is written as null.
  EXPECT_EQ(json::to_text(*v->get("correlation_metadata")), R"({"agent_role":"a","user_latitude":"51.5"})");
  const auto& events = *v->get("events")->if_array();
  ASSERT_EQ(events.size(), 2u);
  // The tag is expected in the output because a reader needs it to recognise the event.
  EXPECT_EQ(json::to_text(*events[1].get("event_type")), R"("complete_trace")");
  EXPECT_EQ(json::to_text(*events[1].get("trace_level")), R"("detailed")");

  auto back = ingest::batch_envelope_from_value(*v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
  // The writer's text reads back through the batch parser too.
  auto reparsed = ingest::parse_batch_envelope(json::to_text(*v));
  ASSERT_TRUE(reparsed) << reparsed.error().display();
  // This path also applies the batch rules. It passes because "3.0.0" is a supported version and
  // the "2.7.9" trace carries its profile.
  EXPECT_EQ(*reparsed, b);

  // Metadata: absent stays absent; present but empty is an empty object.
  b.correlation_metadata.reset();
  EXPECT_EQ(ingest::batch_envelope_to_value(b)->get("correlation_metadata"), nullptr);
  b.correlation_metadata.emplace();
  // The pointer from get() refers into a temporary result, which lives until the end of this full
  // expression. Storing the pointer for a later line would leave it dangling.
  EXPECT_EQ(json::to_text(*ingest::batch_envelope_to_value(b)->get("correlation_metadata")), "{}");
  auto null_meta = parse_ok(batch(event(trace()), R"("correlation_metadata":null,)"));
  // A null counts as absent, while the empty object below counts as present with no member set.
  // The two must stay apart for the round trip to hold.
  EXPECT_FALSE(null_meta.correlation_metadata);
  auto empty_meta = parse_ok(batch(event(trace()), R"("correlation_metadata":{},)"));
  ASSERT_TRUE(empty_meta.correlation_metadata);
  EXPECT_EQ(*empty_meta.correlation_metadata, ingest::CorrelationMetadata{});
}

TEST(BatchFromValue, NoBatchRules) {
  // The plain reader keeps what the parser would refuse: an unknown version and no events.
  auto v = json::parse(R"({"events":[],"batch_timestamp":"2025-01-31T12:00:00Z","consent_timestamp":"2025-01-31T12:00:00Z","trace_level":"generic","trace_schema_version":"9"})");
  ASSERT_TRUE(v);
  auto b = ingest::batch_envelope_from_value(*v);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->trace_schema_version, "9");
  EXPECT_TRUE(b->events.empty());
  // Runs the batch rules on an envelope that is already built. This one breaks two of them, and
  // the unsupported version is reported ahead of the empty events list.
  auto checked = ingest::validate_batch_envelope(*b);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), "schema_unsupported_version");

  // The event also lacks its trace, yet the error expected below is the one for the timestamp "x".
  // It is read through message() and carries no malformed JSON prefix.
  auto bad = json::parse(R"({"events":[{"event_type":"complete_trace","trace_level":"generic"}],"batch_timestamp":"x","consent_timestamp":"x","trace_level":"generic"})");
  ASSERT_TRUE(bad);
  auto r = ingest::batch_envelope_from_value(*bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input contains invalid characters");
}

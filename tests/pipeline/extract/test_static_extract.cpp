/*
 * Checks how static_extract_features turns a trace's JSON into a Features record, and how that
 * record is written as a JSON value. Most extraction cases sit in one table that pairs a trace
 * with a function editing a default record into the expected one, so a member the function leaves
 * alone is checked to be still at its default. Separate tests cover number spelling, the
 * deployment profile and a trace passed through the real trace reader and writer. The last tests
 * compare the written form letter by letter and list records that must not be writable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/extract/static_extract.hpp"
#include "quarn/verify/trace.hpp"

namespace quarn::pipeline {

// Failure messages show records in their JSON form.
void PrintTo(const Features& f, std::ostream* os) {
  // GoogleTest finds this overload through the namespace of Features, so it has to stay outside
  // the unnamed namespace below. A record that cannot be written prints its error instead, which
  // keeps a failure message readable.
  auto v = features_to_value(f);
  *os << (v ? json::to_text(*v) : "<unwritable: " + v.error() + ">");
}

namespace {

// Bad text records a failure and yields a default value, so a mistake in a test's own input is
// reported without dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Reads an expected instant with the same failure handling as parse(): a bad text is reported and
// a default timestamp returned.
json::Timestamp at(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : json::Timestamp{};
}

// Extracts without a deployment profile, so the declared axes stay at their defaults in each table
// case.
Features extract(std::string_view trace_text) { return static_extract_features(parse(trace_text), std::nullopt); }

// One row of the table. The expectation is a plain function pointer, so the lambdas used for it
// cannot capture anything.
struct Case {
  const char* name;
  const char* trace;
  // Turns a default record into the expected one.
  void (*expect)(Features&);
};

// For traces that must leave the record exactly at its defaults.
void nothing(Features&) {}

// Rows are independent and their names appear in failure messages. When an extraction rule
// changes, the row that pins it should change with it; several rows add a competing source just to
// fix the order of precedence.
const Case kCases[] = {
    // No components to look at.
    {"empty object", R"({})", nothing},
    {"components not an array", R"({"components":{"event_type":"THOUGHT_START"}})", nothing},
    {"components null", R"({"components":null})", nothing},
    {"trace value an array", R"([{"event_type":"THOUGHT_START","timestamp":"2026-01-02T03:04:05Z"}])", nothing},
    {"empty components", R"({"components":[]})", nothing},
    {"element not an object", R"({"components":[5,"DMA_RESULTS",null,[]]})", nothing},

    // Step timestamps: each event type its member, others none; offsets converted, sub-microseconds dropped.
    {"every step type",
     R"({"components":[
        {"event_type":"THOUGHT_START","timestamp":"2026-01-02T03:04:01Z","data":{}},
        {"event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2026-01-02T03:04:02Z","data":{}},
        {"event_type":"DMA_RESULTS","timestamp":"2026-01-02T05:04:03+02:00","data":{}},
        {"event_type":"IDMA_RESULT","timestamp":"2026-01-02T03:04:04.5Z","data":{}},
        {"event_type":"ASPDMA_RESULT","timestamp":"2026-01-02T03:04:05.123456789Z","data":{}},
        {"event_type":"TSASPDMA_RESULT","timestamp":"2026-01-02t03:04:06z","data":{}},
        {"event_type":"CONSCIENCE_RESULT","timestamp":"2026-01-02 03:04:07-00:30","data":{}},
        {"event_type":"ACTION_RESULT","timestamp":"2026-01-02T03:04:08Z","data":{}},
        {"event_type":"VERB_SECOND_PASS_RESULT","timestamp":"2026-01-02T09:00:00Z","data":{}},
        {"event_type":"LLM_CALL","timestamp":"2026-01-02T09:00:00Z","data":{}},
        {"event_type":"ROUND_COMPLETE","timestamp":"2026-01-02T09:00:00Z","data":{}},
        {"event_type":"UNKNOWN","timestamp":"2026-01-02T09:00:00Z","data":{}}]})",
     [](Features& f) {
       // Worked offsets: 05:04:03+02:00 becomes 03:04:03Z, and 03:04:07-00:30 becomes 03:34:07Z. A
       // lowercase t and z, or a space for the T, are read as well. Designated initialisers must
       // follow the declaration order of the members, which is why aspdma stands before idma.
       f.step_timestamps = {.thought_start = at("2026-01-02T03:04:01Z"),
                            .snapshot = at("2026-01-02T03:04:02Z"),
                            .dma_results = at("2026-01-02T03:04:03Z"),
                            .aspdma = at("2026-01-02T03:04:05.123456Z"),
                            .idma = at("2026-01-02T03:04:04.5Z"),
                            .tsaspdma = at("2026-01-02T03:04:06Z"),
                            .conscience = at("2026-01-02T03:34:07Z"),
                            .action_result = at("2026-01-02T03:04:08Z")};
       // Each event type in this table must occur in the trace above, and the types outside it
       // must leave no blob. Adding a type to the table therefore needs a component here too.
       for (const auto& [type, key] : FULL_BLOB_EVENT_TYPES) f.component_blobs[std::string(key)] = json::Object();
     }},
    {"last timestamp wins, first blob wins",
     R"({"components":[
        {"event_type":"DMA_RESULTS","timestamp":"2026-01-02T03:04:01Z","data":{"n":1}},
        {"event_type":"DMA_RESULTS","timestamp":"2026-01-02T03:04:02Z","data":{"n":2}}]})",
     [](Features& f) {
       // The two rules differ on repeats: the second component overwrites the timestamp, but the
       // blob with n = 1 is already there and stays.
       f.step_timestamps.dma_results = at("2026-01-02T03:04:02Z");
       f.component_blobs["dma_results"] = parse(R"({"n":1})");
     }},
    {"unreadable timestamps keep the earlier one",
     R"({"components":[
        {"event_type":"THOUGHT_START","timestamp":"2026-01-02T03:04:01Z","data":{}},
        {"event_type":"THOUGHT_START","timestamp":"yesterday","data":{}},
        {"event_type":"THOUGHT_START","timestamp":"2026-01-02T03:04:02","data":{}},
        {"event_type":"THOUGHT_START","timestamp":"2026-01-02T03:04:03 UTC","data":{}},
        {"event_type":"THOUGHT_START","timestamp":1767323045,"data":{}},
        {"event_type":"THOUGHT_START","data":{}}]})",
     [](Features& f) { f.step_timestamps.thought_start = at("2026-01-02T03:04:01Z"); }},
    {"event type compared exactly",
     R"({"components":[
        {"event_type":"dma_results","timestamp":"2026-01-02T03:04:01Z","data":{"models_used":["m"]}},
        {"event_type":"DMA_RESULTS ","timestamp":"2026-01-02T03:04:01Z","data":{}},
        {"event_type":{"DMA_RESULTS":null},"timestamp":"2026-01-02T03:04:01Z","data":{}}]})",
     [](Features& f) {
       // Neither the lowercase type nor the one with a trailing space sets a timestamp or a blob.
       // Model names are collected whatever the event type is, so "m" still counts.
       f.models_used = {"m"};
       f.model_class = ModelClass::named("m");
     }},

    // Snapshot weights.
    {"context_tokens integer",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":1200,"total_tokens":900}}]})",
     [](Features& f) {
       // context_tokens takes precedence over the 900 beside it, and the record's own total_tokens
       // repeats the chosen weight.
       f.observation_weights.context_tokens = 1200;
       f.total_tokens = 1200;
     }},
    {"total_tokens when context_tokens absent",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"total_tokens":900,"gathered_context":"abcdefgh"}}]})",
     [](Features& f) {
       // The stated count wins over the estimate from gathered_context, which would have been 8 /
       // 4 = 2.
       f.observation_weights.context_tokens = 900;
       f.total_tokens = 900;
     }},
    {"gathered_context bytes divided by four",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"gathered_context":"0123456789"}}]})",
     [](Features& f) {
       // Ten bytes divided by four give 2; the remainder is dropped.
       f.observation_weights.context_tokens = 2;
       f.total_tokens = 2;
     }},
    {"gathered_context counts bytes, not characters",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"gathered_context":"\u00e9\u00e9\u00e9\u00e9"}}]})",
     [](Features& f) {
       // Each é takes two bytes in UTF-8, so four of them make 8 bytes and 8 / 4 = 2. Counting
       // characters would give 1.
       f.observation_weights.context_tokens = 2;
       f.total_tokens = 2;
     }},
    {"negative context_tokens decides no value",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":-5,"total_tokens":900,"gathered_context":"abcd"}}]})",
     nothing},
    {"non-integer forms fall through",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":12.0,"total_tokens":"900","gathered_context":"abcdefgh"}}]})",
     [](Features& f) {
       // 12.0 is not written as an integer and "900" is a string, so both are passed over and the
       // eight bytes of text give 2. A negative integer behaves differently: in the row above it
       // ends the search and leaves the weight unset.
       f.observation_weights.context_tokens = 2;
       f.total_tokens = 2;
     }},
    {"exponent and out-of-range integers fall through",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":1e3,"total_tokens":9223372036854775808}}]})",
     nothing},
    {"counts keep their low 32 bits",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":4294967297}}]})",
     [](Features& f) {
       // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The total is taken from the shortened
       // count, not from the number in the trace.
       f.observation_weights.context_tokens = 1;
       f.total_tokens = 1;
     }},
    {"memories and history",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"relevant_memories":[1,2,3],"conversation_history":[{},{},{},{},{}]}}]})",
     [](Features& f) {
       // Both weights are array lengths; what the elements hold does not matter. An empty array
       // gives 0, while a member that is not an array leaves its weight unset.
       f.observation_weights.memory_count = 3;
       f.observation_weights.conversation_turns = 5;
     }},
    {"memories not an array",
     R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":{"relevant_memories":"abc","conversation_history":[]}}]})",
     [](Features& f) { f.observation_weights.conversation_turns = 0; }},
    {"later snapshot replaces only what it has",
     R"({"components":[
        {"event_type":"SNAPSHOT_AND_CONTEXT","data":{"relevant_memories":[1],"context_tokens":7}},
        {"event_type":"SNAPSHOT_AND_CONTEXT","data":{"relevant_memories":[1,2]}},
        {"event_type":"SNAPSHOT_AND_CONTEXT","data":{}}]})",
     [](Features& f) {
       // The second snapshot raises the memory count from 1 to 2 but has no token count, so the 7
       // of the first one stays. The third, empty one changes nothing.
       f.observation_weights.memory_count = 2;
       f.observation_weights.context_tokens = 7;
       f.total_tokens = 7;
     }},
    {"snapshot weights only for snapshots",
     R"({"components":[{"event_type":"ACTION_RESULT","data":{"context_tokens":5,"relevant_memories":[1]}}]})",
     [](Features& f) { f.component_blobs["action_result"] = parse(R"({"context_tokens":5,"relevant_memories":[1]})"); }},

    // Alternatives considered.
    {"first source that is an array",
     R"({"components":[{"event_type":"ASPDMA_RESULT","data":{"action_options":{"a":1},"evaluated_actions":[1,2,3,4],"alternatives":[1]}}]})",
     [](Features& f) {
       // action_options is an object and is passed over, evaluated_actions supplies 4, and the
       // shorter alternatives array is not reached.
       f.observation_weights.alternatives_considered = 4;
       f.component_blobs["aspdma_result"] =
           parse(R"({"action_options":{"a":1},"evaluated_actions":[1,2,3,4],"alternatives":[1]})");
     }},
    {"alternatives last source",
     R"({"components":[{"event_type":"ASPDMA_RESULT","data":{"alternatives":[1,2]}},{"event_type":"ASPDMA_RESULT","data":{"x":1}}]})",
     [](Features& f) {
       // The second component has none of the source arrays, so it must not reset the count to
       // unset or zero.
       f.observation_weights.alternatives_considered = 2;
       f.component_blobs["aspdma_result"] = parse(R"({"alternatives":[1,2]})");
     }},

    // Conscience checks.
    {"checks array",
     R"({"components":[{"event_type":"CONSCIENCE_RESULT","data":{"checks":[1,2],"ethical_checks":[1,2,3],"entropy_passed":true}}]})",
     [](Features& f) {
       // The first array decides: two checks, although ethical_checks is longer and a pass flag is
       // present.
       f.observation_weights.conscience_checks_count = 2;
       f.component_blobs["conscience_result"] = parse(R"({"checks":[1,2],"ethical_checks":[1,2,3],"entropy_passed":true})");
     }},
    {"check_results after non-arrays",
     R"({"components":[{"event_type":"CONSCIENCE_RESULT","data":{"checks":"x","ethical_checks":null,"check_results":[1,2,3]}}]})",
     [](Features& f) {
       // A string and a null are passed over just like absent members, so the third source gives
       // the count.
       f.observation_weights.conscience_checks_count = 3;
       f.component_blobs["conscience_result"] = parse(R"({"checks":"x","ethical_checks":null,"check_results":[1,2,3]})");
     }},
    {"pass flags counted when present, false included",
     R"({"components":[{"event_type":"CONSCIENCE_RESULT","data":{"entropy_passed":false,"coherence_passed":true,"checks":{}}}]})",
     [](Features& f) {
       // checks is an object, so the count falls back to the pass flags. What counts is that a
       // flag is there, not its value: one false and one true make 2.
       f.observation_weights.conscience_checks_count = 2;
       f.component_blobs["conscience_result"] = parse(R"({"entropy_passed":false,"coherence_passed":true,"checks":{}})");
     }},
    {"no flags keeps the earlier count",
     R"({"components":[
        {"event_type":"CONSCIENCE_RESULT","data":{"integrity_check_passed":null}},
        {"event_type":"CONSCIENCE_RESULT","data":{"other":1}}]})",
     [](Features& f) {
       // Even a null flag counts as present, giving 1. The second component has no flags at all
       // and leaves that 1 in place rather than writing 0.
       f.observation_weights.conscience_checks_count = 1;
       f.component_blobs["conscience_result"] = parse(R"({"integrity_check_passed":null})");
     }},

    // Models.
    {"models in order with repeats, across event types",
     R"({"components":[
        {"event_type":"ACTION_RESULT","data":{"models_used":["m1","m2","m1",7,null]}},
        {"event_type":"LLM_CALL","data":{"models_used":["m3"]}},
        {"event_type":42,"data":{"models_used":["m4"]}},
        {"event_type":"THOUGHT_START","data":{"models_used":"m5"}}]})",
     [](Features& f) {
       // The 7 and the null are skipped, a numeric event type does not stop m4 from being
       // collected, and the plain string "m5" is ignored because it is not an array.
       f.models_used = {"m1", "m2", "m1", "m3", "m4"};
       f.model_class = ModelClass::named("m1");
       // The blob is the data as received, including the entries that the model list left out.
       f.component_blobs["action_result"] = parse(R"({"models_used":["m1","m2","m1",7,null]})");
     }},

    // Components without a data member stand for their data.
    {"component without data kept whole",
     R"({"components":[{"event_type":"DMA_RESULTS","timestamp":"2026-01-02T03:04:01Z","models_used":["m"]}]})",
     [](Features& f) {
       f.step_timestamps.dma_results = at("2026-01-02T03:04:01Z");
       // With no data member the component itself is read in its place, so its models are found
       // and the blob also holds the event type and timestamp.
       f.component_blobs["dma_results"] =
           parse(R"({"event_type":"DMA_RESULTS","timestamp":"2026-01-02T03:04:01Z","models_used":["m"]})");
       f.models_used = {"m"};
       f.model_class = ModelClass::named("m");
     }},
    {"data of another kind",
     R"({"components":[
        {"event_type":"IDMA_RESULT","data":null},
        {"event_type":"SNAPSHOT_AND_CONTEXT","data":[{"context_tokens":5}]},
        {"event_type":"TSASPDMA_RESULT","data":"text"}]})",
     [](Features& f) {
       // A data member that is null is still present: the blob is null, not the whole component.
       // The snapshot whose data is an array yields no weights, since context_tokens is not looked
       // for inside its elements.
       f.component_blobs["idma_result"] = json::Value();
       f.component_blobs["tsaspdma_result"] = json::Value("text");
     }},
};

TEST(StaticExtract, ComponentTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh default record for each row, so that no expectation carries over into the next.
    Features expected;
    c.expect(expected);
    EXPECT_EQ(extract(c.trace), expected);
  }
}

// Compares the written text rather than values, so a number that was parsed and formatted again
// would show: 1.50 must not become 1.5.
TEST(StaticExtract, NumbersInBlobsKeepTheirText) {
  const Features f = extract(R"({"components":[{"event_type":"ACTION_RESULT","data":{"a":1.50,"b":1E3,"c":[-0.0]}}]})");
  ASSERT_TRUE(f.component_blobs.contains("action_result"));
  EXPECT_EQ(json::to_text(f.component_blobs.at("action_result")), R"({"a":1.50,"b":1E3,"c":[-0.0]})");
}

TEST(StaticExtract, DeclaredAxesFromProfile) {
  const verify::DeploymentProfile with_region{"role", "tmpl", "dom", "type", "eu", "trust"};
  verify::DeploymentProfile without_region = with_region;
  // The region is optional in the profile and must stay absent in the record, not turn into an
  // empty string.
  without_region.deployment_region.reset();

  // The profile is copied whatever the components hold, even when there are none.
  const json::Value no_components = parse(R"({"components":"none"})");
  Features f = static_extract_features(no_components, with_region);
  EXPECT_EQ(f.declared, (DeclaredCohortAxes{"role", "tmpl", "dom", "type", "eu", "trust"}));
  EXPECT_EQ(f.model_class, ModelClass::unknown());
  EXPECT_EQ(f.total_tokens, 0u);

  f = static_extract_features(no_components, without_region);
  EXPECT_EQ(f.declared, (DeclaredCohortAxes{"role", "tmpl", "dom", "type", std::nullopt, "trust"}));

  EXPECT_EQ(static_extract_features(no_components, std::nullopt).declared, DeclaredCohortAxes{});
}

// The value the pipeline hands over is the trace's own JSON writer output.
TEST(StaticExtract, FromWrittenTrace) {
  // The trace goes through the typed reader and then the writer, so this covers the member names
  // and timestamps that writer produces, which the hand-written table cannot.
  auto trace = verify::deserialize_complete_trace(R"({
    "trace_id":"t1","thought_id":"th1","agent_id_hash":"a","started_at":"2026-01-02T03:04:00Z",
    "completed_at":"2026-01-02T03:05:00Z","trace_level":"full_traces","trace_schema_version":"2.7.9",
    "signature":"s","signature_key_id":"k",
    "deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y",
                          "deployment_trust_mode":"m"},
    "components":[
      {"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2026-01-02T03:04:01+01:00",
       "data":{"context_tokens":300,"relevant_memories":[1,2]}},
      {"component_type":"rationale","event_type":"DMA_RESULTS","timestamp":"2026-01-02T03:04:02.250Z",
       "data":{"score":0.50}},
      {"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2026-01-02T03:04:03Z",
       "data":{"models_used":["gpt-x"]}},
      {"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2026-01-02T03:04:04Z","data":{}}]})");
  ASSERT_TRUE(trace.has_value());
  const Features f = static_extract_features(verify::serialize_complete_trace(*trace), trace->deployment_profile);

  Features expected;
  expected.declared = {"r", "t", "d", "y", std::nullopt, "m"};
  // 03:04:01+01:00 is one hour earlier in UTC.
  expected.step_timestamps.snapshot = at("2026-01-02T02:04:01Z");
  expected.step_timestamps.dma_results = at("2026-01-02T03:04:02.25Z");
  expected.step_timestamps.action_result = at("2026-01-02T03:04:04Z");
  expected.observation_weights.memory_count = 2;
  expected.observation_weights.context_tokens = 300;
  expected.total_tokens = 300;
  // The LLM_CALL component supplies the model name but neither a step timestamp nor a blob.
  expected.models_used = {"gpt-x"};
  expected.model_class = ModelClass::named("gpt-x");
  expected.component_blobs["dma_results"] = parse(R"({"score":0.50})");
  // An empty data object is still kept whole.
  expected.component_blobs["action_result"] = json::Object();
  EXPECT_EQ(f, expected);
}

// ---------------------------------------------------------------------------------------------
// The stored JSON form.

std::string written(const Features& f) {
  // A failure to write comes back as text starting with ERR, so it shows up in the string
  // comparison instead of ending the test.
  auto v = features_to_value(f);
  return v ? json::to_text(*v) : "ERR: " + v.error();
}

// Absent optional members are written as null rather than left out, and members come in name order
// at each level. The cost keeps a decimal point as a floating-point number, while the token total
// is a plain integer.
TEST(FeaturesValue, EmptyRecordWritesEveryMember) {
  EXPECT_EQ(written(Features{}),
            R"({"component_blobs":{},"cost_estimate":0.0,)"
            R"("declared":{"agent_role":null,"agent_template":null,"deployment_domain":null,)"
            R"("deployment_region":null,"deployment_trust_mode":null,"deployment_type":null},)"
            R"("model_class":{"kind":"Unknown"},"models_used":[],)"
            R"("observation_weights":{"alternatives_considered":null,"conscience_checks_count":null,)"
            R"("context_tokens":null,"conversation_turns":null,"memory_count":null},)"
            R"("step_timestamps":{"action_result":null,"aspdma":null,"conscience":null,"dma_results":null,)"
            R"("idma":null,"snapshot":null,"thought_start":null,"tsaspdma":null},"total_tokens":0})");
}

TEST(FeaturesValue, FilledRecord) {
  Features f;
  f.declared = {"role", std::nullopt, "dom", "type", "eu", "trust"};
  // The three instants cover the fraction widths: none for a whole second, .12 padded to .120, and
  // .1234 padded to .123400.
  f.step_timestamps.thought_start = at("2026-01-02T03:04:05Z");
  f.step_timestamps.snapshot = at("2026-01-02T03:04:05.12Z");
  f.step_timestamps.idma = at("2026-01-02T03:04:05.1234Z");
  // A weight of 0 must be written as 0 and stay distinct from null. 4294967295 is the largest
  // 32-bit count.
  f.observation_weights = {.memory_count = 0u, .context_tokens = 4294967295u, .conversation_turns = std::nullopt,
                           .alternatives_considered = 3u, .conscience_checks_count = std::nullopt};
  f.models_used = {"b", "a", "b"};
  // Inside a blob the keys are sorted too and -0 is written as 0, but 1.50 and 1E2 keep their
  // spelling.
  f.component_blobs["zeta"] = parse(R"({"y":1.50,"x":[1E2,-0]})");
  f.component_blobs["alpha"] = json::Value();
  f.cost_estimate = 1e16;
  // The largest 64-bit total must appear with all its digits; passing it through a double would
  // round it.
  f.total_tokens = std::numeric_limits<std::uint64_t>::max();
  f.model_class = ModelClass::named("b");
  EXPECT_EQ(written(f),
            R"({"component_blobs":{"alpha":null,"zeta":{"x":[1E2,0],"y":1.50}},"cost_estimate":1e+16,)"
            R"("declared":{"agent_role":"role","agent_template":null,"deployment_domain":"dom",)"
            R"("deployment_region":"eu","deployment_trust_mode":"trust","deployment_type":"type"},)"
            R"("model_class":{"kind":"Named","value":"b"},"models_used":["b","a","b"],)"
            R"("observation_weights":{"alternatives_considered":3,"conscience_checks_count":null,)"
            R"("context_tokens":4294967295,"conversation_turns":null,"memory_count":0},)"
            R"("step_timestamps":{"action_result":null,"aspdma":null,"conscience":null,"dma_results":null,)"
            R"("idma":"2026-01-02T03:04:05.123400Z","snapshot":"2026-01-02T03:04:05.120Z",)"
            R"("thought_start":"2026-01-02T03:04:05Z","tsaspdma":null},"total_tokens":18446744073709551615})");
}

// JSON has no form for NaN or infinity, and a NUL character is refused wherever it occurs, even in
// a key nested inside a blob. Writing must then return an error, not a partial value.
TEST(FeaturesValue, UnstorableRecordsFail) {
  struct Bad {
    const char* name;
    void (*make)(Features&);
  };
  // The strings with a NUL are built with an explicit length, because building them from the
  // literal alone would stop at the NUL and leave a valid record.
  const Bad cases[] = {
      {"NaN cost", [](Features& f) { f.cost_estimate = std::nan(""); }},
      {"infinite cost", [](Features& f) { f.cost_estimate = -std::numeric_limits<double>::infinity(); }},
      {"NUL in a model name", [](Features& f) { f.models_used = {std::string("m\0x", 3)}; }},
      {"NUL in a declared label", [](Features& f) { f.declared.agent_role = std::string("\0", 1); }},
      {"NUL deep in a blob", [](Features& f) { f.component_blobs["b"] = parse(R"({"a":[{"\u0000":1}]})"); }},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    Features f;
    c.make(f);
    EXPECT_FALSE(features_to_value(f).has_value());
  }
}

}  // namespace
}  // namespace quarn::pipeline

// Decomposition of a trace into rows, and the LLM-call summary it reads.
#include <gtest/gtest.h>

#include <string>

#include "ingest/wire/decompose.hpp"
#include "ingest/wire/llm_call.hpp"
#include "json/reader.hpp"

namespace ingest = quarn::ingest;
namespace verify = quarn::verify;
namespace json = quarn::json;
using verify::TraceEventType;

namespace {

// Text that does not parse fails the test without stopping it and yields an empty object. Parsable
// text that is not an object, such as an array, yields the same but records no failure.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->if_object() ? *v->if_object() : json::Object{};
}

// The component type stays Observation whatever event type is passed, so the call rows expected
// below cannot depend on it. `ts` must be readable by parse_wire_timestamp, as its result is
// dereferenced at once.
verify::TraceComponent component(TraceEventType type, std::string_view data,
                                 std::string_view ts = "2025-01-31T10:00:00Z") {
  verify::TraceComponent c;
  c.component_type = verify::ComponentType::Observation;
  c.event_type = type;
  c.timestamp = *verify::parse_wire_timestamp(ts);
  c.data.object = object(data);
  return c;
}

// Wraps the components in fixed labels that the row assertions compare literally. The version is a
// parameter because it decides how strictly the components are read.
verify::CompleteTrace trace(std::string_view version, std::vector<verify::TraceComponent> components) {
  verify::CompleteTrace t;
  t.trace_id = "t1";
  t.thought_id = "th1";
  t.task_id = "task";
  t.agent_id_hash = "ah";
  t.started_at = *verify::parse_wire_timestamp("2025-01-31T10:00:00Z");
  t.completed_at = t.started_at;
  t.trace_level = verify::TraceLevel::FullTraces;
  t.trace_schema_version = std::string(version);
  t.components = std::move(components);
  t.signature = "SIG";
  t.signature_key_id = "k1";
  t.cohort_scope = "self";
  t.pqc_key_id = "pq";
  return t;
}

constexpr std::string_view kLlmData =
    R"({"handler_name":"h","service_name":"s","duration_ms":250,"status":"ok","attempt_index":2})";

// `extra` must begin with a comma, since it goes where the closing brace was: `,"model":"m"` gives
// an object ending in `"attempt_index":2,"model":"m"}`. Repeating a key of kLlmData makes a
// duplicate, and the cases that append a second "status" rely on the later value winning.
std::string llm_data(std::string_view extra) {
  std::string s(kLlmData);
  s.pop_back();
  return s + std::string(extra) + "}";
}

}  // namespace

TEST(Decompose, RowsInComponentOrder) {
  EXPECT_TRUE(ingest::decompose_trace(trace("2.7.0", {}))->events.empty());

  // Agent name and cognitive state apply to the whole trace: both come from the last component yet
  // are expected on the rows before it too. The number 7 in the first component is passed over
  // because it is not a string.
  auto t = trace("2.7.0", {component(TraceEventType::ThoughtStart, R"({"agent_name":7,"step_point":{"a":1}})"),
                           component(TraceEventType::LlmCall, kLlmData),
                           component(TraceEventType::ActionResult,
                                     R"({"agent_name":"agent-x","cognitive_state":"work","step_point":"perform"})")});
  auto d = ingest::decompose_trace(t);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_EQ(d->events.size(), 3u);
  ASSERT_EQ(d->llm_calls.size(), 1u);
  EXPECT_EQ(d->events[0].event_type, TraceEventType::ThoughtStart);
  EXPECT_EQ(d->events[1].event_type, TraceEventType::LlmCall);
  EXPECT_EQ(d->events[2].event_type, TraceEventType::ActionResult);
  for (const auto& row : d->events) {
    EXPECT_EQ(row.agent_name, "agent-x");
    EXPECT_EQ(row.cognitive_state, "work");
    EXPECT_EQ(row.trace_id, "t1");
    EXPECT_EQ(row.task_id, "task");
    EXPECT_EQ(row.agent_id_hash, "ah");
    EXPECT_EQ(row.trace_level, verify::TraceLevel::FullTraces);
    EXPECT_EQ(row.schema_version, "2.7.0");
    EXPECT_EQ(row.signature, "SIG");
    EXPECT_EQ(row.signing_key_id, "k1");
    EXPECT_EQ(row.cohort_scope, "self");
    EXPECT_EQ(row.pqc_key_id, "pq");
    EXPECT_TRUE(row.signature_verified);
    EXPECT_FALSE(row.pii_scrubbed);
    EXPECT_FALSE(row.pre_verified);
    EXPECT_FALSE(row.original_content_hash || row.scrub_signature || row.scrub_key_id || row.scrub_timestamp);
    EXPECT_FALSE(row.agent_role || row.deployment_region || row.deployment_trust_mode);
  }
  // Unlike the agent name, step_point stays with its own component. The first one holds an object,
  // not a string, so it is absent and is not filled from the third.
  EXPECT_FALSE(d->events[0].step_point);
  EXPECT_EQ(d->events[2].step_point, "perform");
  EXPECT_EQ(d->events[1].attempt_index, 2u);
  EXPECT_EQ(d->events[0].attempt_index, 0u);
  EXPECT_EQ(d->events[1].payload, object(kLlmData));

  // No string anywhere: absent on every row.
  auto none = ingest::decompose_trace(trace("2.7.0", {component(TraceEventType::ThoughtStart, R"({"agent_name":null})")}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->events[0].agent_name);
  EXPECT_FALSE(none->events[0].cognitive_state);
}

// Among these versions 2.7.9 alone refuses a missing index; the others fall back to 0. An index
// that is given must be an integer from 0 to 1024 inclusive even at the lenient versions, so 1024
// passes and 1025 does not. 2.0 and 1e3 are whole in value but fail on type because of how they
// are written.
TEST(Decompose, AttemptIndexByVersion) {
  struct Case {
    const char* version;
    const char* data;
    long long index;  // -1: refused
    std::string_view kind;
  };
  const Case cases[] = {
      {"2.7.0", "{}", 0, ""},
      {"2.7.legacy", "{}", 0, ""},
      {"3.0.0", "{}", 0, ""},
      {"other", "{}", 0, ""},
      {"2.7.9", "{}", -1, "schema_missing_field"},
      {"2.7.9", R"({"attempt_index":1024})", 1024, ""},
      {"2.7.0", R"({"attempt_index":1025})", -1, "schema_attempt_index_out_of_range"},
      {"2.7.0", R"({"attempt_index":-1})", -1, "schema_negative_attempt_index"},
      {"3.0.0", R"({"attempt_index":2.0})", -1, "schema_field_type_mismatch"},
      {"2.7.legacy", R"({"attempt_index":"2"})", -1, "schema_field_type_mismatch"},
      {"2.7.0", R"({"attempt_index":1e3})", -1, "schema_field_type_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.data);
    auto d = ingest::decompose_trace(trace(c.version, {component(TraceEventType::DmaResults, c.data)}));
    if (c.index >= 0) {
      ASSERT_TRUE(d) << d.error().display();
      EXPECT_EQ(d->events.at(0).attempt_index, static_cast<std::uint32_t>(c.index));
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), c.kind);
    }
  }
}

// A numeric cost_usd wins; otherwise cost_cents divided by 100 is used, so 25 cents becomes 0.25.
// A string, or 1e400, which overflows a double, falls through to the cents: 1.5e1 is 15 cents, or
// 0.15. The DmaResults case has the same keys as an action result and still gets no cost.
TEST(Decompose, Costs) {
  struct Case {
    TraceEventType type;
    const char* data;
    // An empty optional means the row must have no value, which is kept apart from zero. Counts
    // are signed, so -7 is stored as given. 4294967297 is 2^32 + 1, which leaves 1 in the low 32
    // bits; 18446744073709551615 is above the signed 64-bit range and gives nothing rather than
    // -1.
    std::optional<std::int32_t> calls, tokens;
    std::optional<double> usd;
  };
  const auto A = TraceEventType::ActionResult;
  const Case cases[] = {
      {A, R"({"llm_calls":3,"tokens_total":1200,"cost_cents":25})", 3, 1200, 0.25},
      {A, R"({"llm_calls":3,"tokens_total":1200,"cost_cents":25,"cost_usd":0.5})", 3, 1200, 0.5},
      {A, R"({"cost_usd":"0.5","cost_cents":25})", {}, {}, 0.25},
      {A, R"({"cost_usd":1e400,"cost_cents":1.5e1})", {}, {}, 0.15},
      {A, R"({"cost_usd":null})", {}, {}, {}},
      {A, R"({"llm_calls":3.0,"tokens_total":-7})", {}, -7, {}},
      // A 64-bit integer keeps its low 32 bits; beyond 64 bits it is not a count at all.
      {A, R"({"llm_calls":4294967297,"tokens_total":18446744073709551615})", 1, {}, {}},
      {A, R"({"llm_calls":"3","tokens_total":[1]})", {}, {}, {}},
      {A, "{}", {}, {}, {}},
      {TraceEventType::DmaResults, R"({"llm_calls":3,"tokens_total":1200,"cost_usd":0.5})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto d = ingest::decompose_trace(trace("2.7.0", {component(c.type, c.data)}));
    ASSERT_TRUE(d) << d.error().display();
    const auto& row = d->events.at(0);
    EXPECT_EQ(row.cost_llm_calls, c.calls);
    EXPECT_EQ(row.cost_tokens, c.tokens);
    ASSERT_EQ(row.cost_usd.has_value(), c.usd.has_value());
    if (c.usd) {
      EXPECT_DOUBLE_EQ(*row.cost_usd, *c.usd);
    }
  }
}

// An LlmCall component yields both an event row and a call row. The version decides what happens
// when the call names no parent: 2.7.0 fills it in from the component itself, 2.7.9 refuses. One
// refused component refuses the whole trace.
TEST(Decompose, LlmCallRows) {
  // Lenient: the parent is the call itself at its own attempt; the summary's time wins.
  auto lenient = ingest::decompose_trace(trace(
      "2.7.0", {component(TraceEventType::LlmCall,
                          llm_data(R"(,"timestamp":"2025-01-31T10:00:05 UTC","model":"m","prompt_tokens":-5,"extra":1)"),
                          "2025-01-31T10:00:00Z")}));
  ASSERT_TRUE(lenient) << lenient.error().display();
  ASSERT_EQ(lenient->llm_calls.size(), 1u);
  const auto& call = lenient->llm_calls[0];
  EXPECT_EQ(call.parent_event_type, TraceEventType::LlmCall);
  EXPECT_EQ(call.parent_attempt_index, 2u);
  EXPECT_EQ(call.attempt_index, 2u);
  EXPECT_EQ(json::format_rfc3339(call.ts), "2025-01-31T10:00:05Z");
  EXPECT_EQ(json::format_rfc3339(lenient->events[0].ts), "2025-01-31T10:00:00Z");
  EXPECT_EQ(call.trace_id, "t1");
  EXPECT_EQ(call.task_id, "task");
  EXPECT_FALSE(call.parent_event_id);
  EXPECT_EQ(call.handler_name, "h");
  EXPECT_EQ(call.model, "m");
  EXPECT_EQ(call.prompt_tokens, -5);
  EXPECT_DOUBLE_EQ(call.duration_ms, 250.0);
  EXPECT_EQ(call.status, ingest::LlmCallStatus::Ok);

  // Strict: the parent must be named.
  const std::string with_parent = llm_data(R"(,"parent_event_type":"dma_results","parent_attempt_index":null)");
  struct Case {
    const char* version;
    std::string data;
    std::string_view kind;  // empty: accepted
    std::string display;
  };
  // A missing attempt_index shows the order of the checks. At 2.7.9 the row's own check refuses it
  // first, as a missing field. At 2.7.0 that check supplies 0, and the summary reader, which has
  // no such default, then refuses the same data as malformed JSON.
  const Case cases[] = {
      {"2.7.9", std::string(kLlmData), "schema_missing_field", "missing required field: data.parent_event_type"},
      {"2.7.9", with_parent, "schema_missing_field", "missing required field: data.parent_attempt_index"},
      {"2.7.9", llm_data(R"(,"parent_event_type":"DMA_RESULTS","parent_attempt_index":1)"), "", ""},
      {"3.0.0", with_parent, "", ""},
      {"2.7.9", R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok"})", "schema_missing_field",
       "missing required field: attempt_index"},
      {"2.7.0", R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok"})", "schema_malformed_json",
       "malformed JSON: missing field `attempt_index`"},
      {"2.7.0", "{}", "schema_malformed_json", "malformed JSON: missing field `handler_name`"},
      {"2.7.0", llm_data(R"(,"status":"OK")"), "schema_malformed_json",
       "malformed JSON: unknown variant `OK`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.data);
    // The first component carries an attempt index so that it passes at 2.7.9 too, which leaves
    // the call as the source of a refusal.
    auto d = ingest::decompose_trace(trace(c.version, {component(TraceEventType::ThoughtStart, "{\"attempt_index\":0}"),
                                                       component(TraceEventType::LlmCall, c.data)}));
    if (c.kind.empty()) {
      ASSERT_TRUE(d) << d.error().display();
      // DMA_RESULTS in upper case becomes DmaResults, while the lower-case dma_results of the
      // 3.0.0 case is accepted but ends as Unknown.
      EXPECT_EQ(d->llm_calls.at(0).parent_event_type,
                c.version == std::string("3.0.0") ? TraceEventType::Unknown : TraceEventType::DmaResults);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), c.kind);
      EXPECT_EQ(d.error().display(), c.display);
    }
  }

  // The component type does not matter; the event type does.
  auto not_a_call = trace("2.7.0", {component(TraceEventType::ActionResult, "{}")});
  not_a_call.components[0].component_type = verify::ComponentType::LlmCall;
  EXPECT_TRUE(ingest::decompose_trace(not_a_call)->llm_calls.empty());
}

// Digits past the sixth are cut off, not rounded: .123456789 becomes .123456, where rounding would
// give .123457, and .000000999 leaves no fraction. The first call has no timestamp of its own, so
// it takes the component's.
TEST(Decompose, StoredTimesKeepMicroseconds) {
  auto d = ingest::decompose_trace(trace(
      "2.7.0", {component(TraceEventType::LlmCall, kLlmData, "2025-01-31T10:00:00.123456789Z"),
                component(TraceEventType::LlmCall, llm_data(R"(,"timestamp":"2025-01-31T10:00:05.000000999Z")"))}));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(json::format_rfc3339(d->events.at(0).ts), "2025-01-31T10:00:00.123456Z");
  EXPECT_EQ(json::format_rfc3339(d->llm_calls.at(0).ts), "2025-01-31T10:00:00.123456Z");
  EXPECT_EQ(json::format_rfc3339(d->llm_calls.at(1).ts), "2025-01-31T10:00:05Z");
}

TEST(Decompose, DeploymentLabels) {
  auto t = trace("2.7.9", {component(TraceEventType::ThoughtStart, R"({"attempt_index":0})")});
  // The values are filled in by position. The fifth, the region, is left empty and must be absent
  // on the row too.
  t.deployment_profile = verify::DeploymentProfile{"role", "tmpl", "dom", "type", std::nullopt, "trust"};
  auto d = ingest::decompose_trace(t);
  ASSERT_TRUE(d);
  const auto& row = d->events.at(0);
  EXPECT_EQ(row.agent_role, "role");
  EXPECT_EQ(row.agent_template, "tmpl");
  EXPECT_EQ(row.deployment_domain, "dom");
  EXPECT_EQ(row.deployment_type, "type");
  EXPECT_FALSE(row.deployment_region);
  EXPECT_EQ(row.deployment_trust_mode, "trust");
}

// Calls the summary reader directly, so no version rule applies and no parent is filled in. The
// error is the bare text, without the "malformed JSON: " prefix that decompose_trace reports.
TEST(LlmCallSummary, Table) {
  struct Case {
    std::string data;
    const char* error;  // nullptr: reads
  };
  // Integers are bounded by their width: 2147483648 is one past the largest i32, -2147483648 is
  // the smallest and reads, and 4294967296 is one past the largest u32. Null is accepted for
  // completion_bytes but refused for required fields such as duration_ms. A status may be a string
  // or a map with exactly one key.
  const Case cases[] = {
      {llm_data(R"(,"prompt_tokens":2.0)"), "invalid number"},
      {llm_data(R"(,"prompt_tokens":2147483648)"), "invalid number"},
      {llm_data(R"(,"prompt_tokens":"12")"), R"(invalid type: string "12", expected i32)"},
      {llm_data(R"(,"prompt_tokens":-2147483648,"completion_bytes":null)"), nullptr},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok","attempt_index":-1})", "invalid number"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok","attempt_index":null})",
       "invalid type: null, expected u32"},
      {llm_data(R"(,"parent_attempt_index":4294967296)"), "invalid number"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":null,"status":"ok","attempt_index":1})",
       "invalid type: null, expected f64"},
      // Both bad: the first by name (duration_ms) is reported.
      {R"({"handler_name":"h","service_name":"s","duration_ms":"x","status":"bad","attempt_index":1})",
       R"(invalid type: string "x", expected f64)"},
      {llm_data(R"(,"status":{"timeout":null})"), nullptr},
      {llm_data(R"(,"status":{"timeout":null,"ok":null})"), "invalid value: map, expected map with a single key"},
      {llm_data(R"(,"status":5)"), "invalid type: integer `5`, expected string or map"},
      {llm_data(R"(,"handler_name":null)"), "invalid type: null, expected a string"},
      {llm_data(R"(,"timestamp":"2025-01-31T10:00:05")"), "premature end of input"},
      {llm_data(R"(,"timestamp":5)"), "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto s = ingest::deserialize_llm_call_summary(object(c.data));
    if (!c.error) {
      EXPECT_TRUE(s) << s.error();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // The single-key map form works for the event type as well as the status. The absent parent
  // index and timestamp stay empty at this level; decompose_trace is what fills them in.
  auto s = ingest::deserialize_llm_call_summary(
      object(llm_data(R"(,"parent_event_type":{"ROUND_COMPLETE":null},"cost_usd":0.25,"status":"rate_limited")")));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->parent_event_type, TraceEventType::RoundComplete);
  EXPECT_EQ(s->status, ingest::LlmCallStatus::RateLimited);
  EXPECT_EQ(s->cost_usd, 0.25);
  EXPECT_FALSE(s->parent_attempt_index);
  EXPECT_FALSE(s->timestamp);
}

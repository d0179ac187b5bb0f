// How SQLite runs the statements of one ingested batch that look rows up: each reads the index its
// lookup is keyed by, on a store without table statistics (the engine never gathers any), where
// the planner would otherwise take an index that merely shares a leading column (the agent's
// listing index, which holds every row the agent ever stored) or one that reads the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/sqlite_plan.hpp"
#include "ingest/store/store.hpp"
#include "json/reader.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::ingest {
namespace {

using quarn::testing::sqlite_plans_of;
using verify::TraceEventType;

NewTraceEventRow event(TraceEventType type, std::uint32_t attempt, std::string_view ts) {
  NewTraceEventRow r;
  r.trace_id = "t-1";
  r.thought_id = "th-1";
  r.task_id = "task-1";
  r.event_type = type;
  r.attempt_index = attempt;
  r.ts = *json::parse_rfc3339(ts);
  r.agent_id_hash = "agent-a";
  r.agent_name = "name";
  r.trace_level = verify::TraceLevel::Detailed;
  r.signature = "sig";
  r.signing_key_id = "key-1";
  r.schema_version = "2.7.0";
  r.extracted_features = std::make_shared<const std::string>(R"({"f":1})");
  return r;
}

TraceLlmCallRow call(std::uint32_t attempt) {
  TraceLlmCallRow r;
  r.trace_id = "t-1";
  r.thought_id = "th-1";
  r.parent_event_type = TraceEventType::DmaResults;
  r.attempt_index = attempt;
  r.ts = *json::parse_rfc3339("2026-03-01T10:00:02Z");
  r.handler_name = "h";
  r.service_name = "s";
  return r;
}

// A statement of the batch, found by a piece of its text, and the plan line it must show.
struct LookupCase {
  const char* statement;
  const char* plan;
};

const LookupCase kLookups[] = {
    {"UPDATE trace_summary_rows", "SEARCH trace_summary_rows USING INDEX trace_summary_rows_trace (trace_id=?)"},
    {"UPDATE task_summary_rows", "SEARCH task_summary_rows USING INDEX task_summary_rows_task (task_id=?)"},
    {"SELECT COALESCE((SELECT MIN(event_id)",
     "SEARCH trace_events USING COVERING INDEX trace_events_dedup (agent_id_hash=? AND trace_id=? AND thought_id=? "
     "AND event_type=? AND attempt_index=?)"},
    {"UPDATE trace_events SET extracted_features",
     "SEARCH trace_events USING INDEX trace_events_dedup (agent_id_hash=? AND trace_id=? AND thought_id=? AND "
     "event_type=? AND attempt_index=? AND ts=?)"},
};

TEST(IngestLookupPlans, EachLookupReadsTheIndexOfItsKey) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  const engine::BackendDispatch dispatch{engine::BackendKind::Sqlite, *backend, nullptr};
  const std::vector<NewTraceEventRow> events = {
      event(TraceEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z"),
      event(TraceEventType::DmaResults, 0, "2026-03-01T10:00:01Z"),
      event(TraceEventType::LlmCall, 0, "2026-03-01T10:00:02Z"),
  };
  // Twice: the second batch stores no new event, so its features go to the stored rows.
  for (int round = 0; round < 2; ++round) {
    const std::vector<TraceLlmCallRow> calls = {call(0)};
    auto written =
        engine::with_store<Store>(dispatch, [&](auto& s) { return s.insert_trace_batch(events, calls); });
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  for (const auto& c : kLookups) {
    SCOPED_TRACE(c.statement);
    const auto plans = sqlite_plans_of(**backend, c.statement);
    EXPECT_EQ(plans.size(), 1u);
    if (plans.size() != 1) continue;
    EXPECT_TRUE(plans[0].mentions(c.plan)) << plans[0].text();
    EXPECT_FALSE(plans[0].scans_table()) << plans[0].text();
  }
}

}  // namespace
}  // namespace quarn::ingest

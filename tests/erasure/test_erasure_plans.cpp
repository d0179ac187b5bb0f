// How an erasure deletes the calls of the events it removed on PostgreSQL, in the generic plan a
// pooled client settles on after a few executions of the same statement (parameters unknown): each
// statement probes its index by the deleted ids, never scanning every call and comparing it with
// every id (which made erasing 10^4 events cost seconds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/postgres/pg_test_env.hpp"
#include "erasure/store.hpp"

namespace quarn::erasure {
namespace {

class ErasurePlansPg : public store::pg::testing::PgTest {};

// A statement the erasure prepared, found by a piece of its text, its arguments, and what its
// generic plan must read.
struct PlanCase {
  const char* fragment;
  const char* arguments;
  const char* must;
};

const PlanCase kCases[] = {
    {"WHERE parent_event_id = ANY", "('{1,2,3}')", "Index Cond: (parent_event_id = ANY"},
    {"WHERE lc.trace_id = ANY", "('{t1,t2}')", "Index Cond: (trace_id = ANY"},
};

TEST_F(ErasurePlansPg, CallsOfDeletedEventsAreFoundThroughTheirIndexes) {
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  {
    // Events with a call each, 50 of them the erased agent's: enough stored rows that a scan of a
    // whole table is never the cheap plan.
    auto client = (*backend)->checkout_with_retry();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->batch_execute(
        "INSERT INTO quarnvorn.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
        "agent_id_hash, agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
        "SELECT 'tr' || (i / 5), 'th', 'task' || (i / 5), 'DMA_RESULTS', i % 5, to_timestamp(1767225600 + i), "
        "CASE WHEN i < 50 THEN 'victim' ELSE 'keeper' END, 'n', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' "
        "FROM generate_series(0, 19999) AS i; "
        "INSERT INTO quarnvorn.trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
        "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, status) SELECT "
        "trace_id, thought_id, task_id, event_id, event_type, attempt_index, 0, ts, 1.0, 'h', 's', 'm', 'ok' FROM "
        "quarnvorn.trace_events; ANALYZE quarnvorn.trace_events; ANALYZE quarnvorn.trace_llm_calls"));
  }
  auto erased = Store<engine::PostgresDialect>(**backend).delete_traces_for_agent_id_hash("victim");
  ASSERT_TRUE(erased.has_value()) << erased.error().display();
  ASSERT_EQ(erased->trace_events, 50u);
  ASSERT_EQ(erased->trace_llm_calls, 50u);

  // One pooled connection: the statements the erasure prepared are in this session.
  auto client = (*backend)->checkout_with_retry();
  ASSERT_TRUE(client.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fragment);
    auto named = (*client)->query("SELECT name FROM pg_prepared_statements WHERE statement LIKE '%" +
                                  std::string(c.fragment) + "%' AND statement NOT LIKE '%pg_prepared_statements%'");
    ASSERT_TRUE(named.has_value()) << named.error().display;
    ASSERT_EQ(named->size(), 1u);
    auto name = (*named)[0].text(0);
    ASSERT_TRUE(name.has_value());
    ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
    auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + c.arguments);
    ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
    ASSERT_TRUE(plan.has_value()) << plan.error().display;
    std::string text;
    for (const auto& row : *plan) text += *row.text(0) + "\n";
    EXPECT_NE(text.find(c.must), std::string::npos) << text;
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hash"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarn::erasure

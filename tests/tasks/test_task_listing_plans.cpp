// How the task listing runs: its page walks the (updated_at DESC, task_id DESC) index from the
// cursor's position and stops after the page, so a page costs the same at any depth and any table
// size. On SQLite no page reads the table row by row or sorts it; on PostgreSQL the engine's own
// prepared keyset statement keeps that shape in a generic plan (parameters unknown, as after a few
// executions on one connection), where the limit's value cannot steer the planner.
#include <gtest/gtest.h>

#include <string>

#include "../store/postgres/pg_test_env.hpp"
#include "../support/sqlite_plan.hpp"
#include "tasks/store.hpp"

namespace quarn::tasks {
namespace {

using quarn::testing::StatementLog;
using quarn::testing::StatementPlan;

const TaskCursor kCursor{"v1", json::Timestamp{1767225600, 0}, "task-0500"};

TEST(TaskListingPlans, SqlitePagesWalkTheRecencyIndex) {
  for (const bool with_cursor : {false, true}) {
    SCOPED_TRACE(with_cursor ? "with cursor" : "first page");
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    std::optional<TaskCursor> cursor;
    if (with_cursor) cursor = kCursor;
    StatementLog log(**backend);
    auto page = Store<engine::SqliteDialect>(**backend).list(TaskFilter{}, cursor, 100);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    auto plans = log.plans_of("FROM quarnvorn_tasks WHERE");
    ASSERT_EQ(plans.size(), 1u);
    const StatementPlan& plan = plans.front();
    EXPECT_TRUE(plan.mentions("quarnvorn_tasks USING INDEX tasks_recency")) << plan.text();
    if (with_cursor) {
      EXPECT_TRUE(plan.mentions("(updated_at,task_id)<(?,?)")) << plan.text();
    }
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    EXPECT_FALSE(plan.sorts()) << plan.text();
  }
}

class TaskListingPlansPg : public store::pg::testing::PgTest {};

TEST_F(TaskListingPlansPg, KeysetPageStaysAnIndexRangeInAGenericPlan) {
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  {
    // A table of some size with its statistics, so the plan is the one a real listing meets.
    auto client = (*backend)->checkout_with_retry();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->batch_execute(
        "INSERT INTO quarnvorn.tasks (task_id, channel_id, description, status, created_at, updated_at, "
        "agent_occurrence_id) SELECT 'task-' || lpad(i::text, 4, '0'), 'c', 'd', 'pending', "
        "timestamptz '2026-01-01' + i * interval '1 second', timestamptz '2026-01-01' + i * interval '1 second', "
        "'occ' FROM generate_series(1, 5000) i; ANALYZE quarnvorn.tasks"));
  }
  auto page = Store<engine::PostgresDialect>(**backend).list(TaskFilter{}, kCursor, 100);
  ASSERT_TRUE(page.has_value()) << page.error().display();

  auto client = (*backend)->checkout_with_retry();
  ASSERT_TRUE(client.has_value());
  auto named = (*client)->query(
      "SELECT name FROM pg_prepared_statements WHERE statement LIKE '%FROM quarnvorn.tasks WHERE (updated_at, "
      "task_id) <%' AND statement NOT LIKE '%pg_prepared_statements%'");
  ASSERT_TRUE(named.has_value()) << named.error().display;
  ASSERT_EQ(named->size(), 1u);
  auto name = (*named)[0].text(0);
  ASSERT_TRUE(name.has_value());
  ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
  auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + "('2026-01-01T00:30:00Z', 'task-1800', 100)");
  ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
  ASSERT_TRUE(plan.has_value()) << plan.error().display;
  std::string text;
  for (const auto& row : *plan) text += *row.text(0) + "\n";
  EXPECT_NE(text.find("Index Scan using tasks_recency on tasks"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Cond: (ROW(updated_at, task_id) < ROW($1, $2))"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn::tasks

// How the task listing runs on SQLite on a store without table statistics (the engine never
// gathers any): a task page walks a listing-order index newest first (of the per-task rows, or of
// the events when a time window cuts into tasks) and probes each walked row's task by task id, so
// it reads about one page of rows however the tasks' events interleave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/postgres/pg_test_env.hpp"
#include "../support/sqlite_plan.hpp"
#include "corpus/bodies.hpp"
#include "corpus/records.hpp"

namespace quarn::corpus {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

constexpr const char* kWindow = R"("time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"})";

std::optional<CallerScope> caller(bool with) {
  if (!with) return std::nullopt;
  return CallerScope{"id-1", {"fam-1", "fam-2"}, {"com-1"}};
}

StatementPlan only_plan(store::SqliteBackend& backend, std::string_view fragment) {
  auto plans = sqlite_plans_of(backend, fragment);
  EXPECT_EQ(plans.size(), 1u) << fragment;
  return plans.empty() ? StatementPlan{} : plans.front();
}

// A plan line that reads `alias` through the index `index` (walking or searching it), by `key` when
// one is given (the start of the plan's search terms, as "task_id=?").
bool reads_through(const StatementPlan& plan, std::string_view alias, std::string_view index,
                   std::string_view key = {}) {
  const std::string used = "INDEX " + std::string(index) + (key.empty() ? "" : " (" + std::string(key));
  for (const auto& l : plan.lines) {
    const bool on_alias = l.detail.starts_with("SCAN " + std::string(alias) + " USING ") ||
                          l.detail.starts_with("SEARCH " + std::string(alias) + " USING ");
    if (on_alias && l.detail.find(used) != std::string::npos) return true;
  }
  return false;
}

// A task page case: the filter, and where its walk and its probe (by task id) must read.
struct TaskPlanCase {
  std::string filter;
  bool with_cursor;
  bool with_caller;
  const char* walk_from;
  const char* walk_alias;
  const char* walk_index;
  const char* probe;
};

const TaskPlanCase kTaskPlanCases[] = {
    {"{}", false, false, "FROM task_summary_rows AS r", "r", "task_summary_rows_listing_order",
     "task_summary_rows_task"},
    {R"({"agent_name":"bob","task_class":"discord"})", true, true, "FROM task_summary_rows AS r", "r",
     "task_summary_rows_listing_order", "task_summary_rows_task"},
    {R"({"agent_id_hash":"agent-a"})", true, false, "FROM task_summary_rows AS r", "r",
     "task_summary_rows_agent_listing_order", "task_summary_rows_task"},
    {std::string("{") + kWindow + "}", true, true, "FROM trace_events AS e", "e", "trace_events_listing_order",
     "trace_events_task_ts"},
    {std::string(R"({"agent_id_hash":"agent-a",)") + kWindow + "}", false, false, "FROM trace_events AS e", "e",
     "trace_events_agent_listing_order", "trace_events_task_ts"},
};

TEST(CorpusPlans, TaskPageWalksTheListingIndexAndProbesEachTask) {
  for (const auto& c : kTaskPlanCases) {
    SCOPED_TRACE(c.filter + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = task_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    std::optional<PageCursor> cursor;
    if (c.with_cursor) {
      auto parsed = task_cursor_from_json(
          R"({"version":"v1","last_earliest_at":"2026-03-01T12:00:00Z","last_task_id":"task-9"})");
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      cursor = *parsed;
    }
    auto page = sqlite_body::list_tasks(**backend, *filter, cursor, 100, caller(c.with_caller));
    ASSERT_TRUE(page.has_value()) << page.error().display();

    const StatementPlan plan = only_plan(**backend, c.walk_from);
    EXPECT_TRUE(reads_through(plan, c.walk_alias, c.walk_index)) << plan.text();
    EXPECT_TRUE(reads_through(plan, "o", c.probe, "task_id=?")) << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH trace_events USING INDEX trace_events_task_ts (task_id=?")) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    // The one full sort allowed is the outer statement's, over the page's own tasks; the event walk
    // may order the ties of one time by task id as it goes (a sort of the last term only).
    for (const auto& line : plan.lines) {
      if (line.detail.find("TEMP B-TREE") == std::string::npos) continue;
      if (line.parent == 0) EXPECT_EQ(line.detail, "USE TEMP B-TREE FOR ORDER BY") << plan.text();
      else EXPECT_EQ(line.detail, "USE TEMP B-TREE FOR LAST TERM OF ORDER BY") << plan.text();
    }
  }
}

}  // namespace
}  // namespace quarn::corpus

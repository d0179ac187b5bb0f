// How the thought listing runs on SQLite: newest updated first, ties by thought_id, the page read
// off an index that holds that order and stopped after the page, so a page costs the same at any
// table size. Unfiltered and narrowed by status the listing walks thoughts_recency; by
// source task, thoughts_task_recency, which carries the tie-break too. No page sorts the table (a
// parent's children, read by the parent's index, may be sorted: they are few).
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "thoughts/store.hpp"

namespace quarn::thoughts {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

TEST(ThoughtListingPlans, SqlitePagesWalkAnIndexInListingOrder) {
  struct Case {
    const char* name;
    ThoughtFilter filter;
    const char* index;
    bool may_sort;  // a parent's children are few: reading them by the parent index and sorting is fine
  };
  ThoughtFilter by_task;
  by_task.source_task_id = "task-1";
  ThoughtFilter by_status;
  by_status.status = ThoughtStatus::Pending;
  ThoughtFilter by_parent;
  by_parent.parent_thought_id = "t-1";
  const Case cases[] = {
      {"unfiltered", ThoughtFilter{}, "USING INDEX thoughts_recency", false},
      {"by status", by_status, "USING INDEX thoughts_recency", false},
      {"by parent", by_parent, "USING INDEX thoughts_", true},
      {"by source task", by_task, "USING INDEX thoughts_task_recency", false},
  };
  const ThoughtCursor cursor{"v1", json::Timestamp{1767225600, 0}, "t-0500"};
  for (const Case& c : cases) {
    for (const bool with_cursor : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_cursor ? ", with cursor" : ", first page"));
      auto backend = store::SqliteBackend::open("sqlite::memory:");
      ASSERT_TRUE(backend.has_value()) << backend.error().message;
      std::optional<ThoughtCursor> at;
      if (with_cursor) at = cursor;
      auto page = Store<engine::SqliteDialect>(**backend).list(c.filter, at, 100);
      ASSERT_TRUE(page.has_value()) << page.error().display();
      auto plans = sqlite_plans_of(**backend, "FROM quarnvorn_thoughts WHERE");
      ASSERT_EQ(plans.size(), 1u);
      const StatementPlan& plan = plans.front();
      EXPECT_TRUE(plan.mentions(c.index)) << plan.text();
      EXPECT_FALSE(plan.scans_table()) << plan.text();
      if (!c.may_sort) {
        EXPECT_FALSE(plan.sorts()) << plan.text();
      }
    }
  }
}

}  // namespace
}  // namespace quarn::thoughts

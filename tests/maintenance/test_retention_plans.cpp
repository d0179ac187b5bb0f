// How SQLite runs the retention run's DELETE and the archive's DELETEs: each time compare reads a
// value through a function (the engine's instant reader, julianday), which no index can serve, so
// each statement also bounds its time column by a range the column's index serves. The plan is then
// a search of that index, and a run that deletes a few rows of a large table reads those rows and
// the day after the cutoff, not the table.
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "maintenance/store.hpp"

namespace quarn::maintenance {
namespace {

using quarn::testing::run_sql_text;
using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

TEST(RetentionPlans, SqliteRunSearchesTheTimeColumnIndex) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  ASSERT_EQ(run_sql_text(**backend, "CREATE TABLE retained (id INTEGER PRIMARY KEY, ts TEXT NOT NULL); "
                                    "CREATE INDEX retained_ts ON retained (ts)"),
            "");
  Store<engine::SqliteDialect> store(**backend);
  ASSERT_TRUE(store.put_policy("retained", 3600, "ts", std::nullopt, std::nullopt, 86400).has_value());
  auto run = store.run(json::Timestamp{1767261600, 0});
  ASSERT_TRUE(run.has_value()) << run.error().display();
  ASSERT_EQ(run->size(), 1u);
  EXPECT_TRUE((*run)[0].swept);
  auto plans = sqlite_plans_of(**backend, "DELETE FROM \"retained\"");
  ASSERT_EQ(plans.size(), 1u);
  const StatementPlan& plan = plans.front();
  EXPECT_TRUE(plan.mentions("retained USING INDEX retained_ts")) << plan.text();
  EXPECT_FALSE(plan.scans_table()) << plan.text();
}

TEST(RetentionPlans, SqliteArchiveSearchesTheIndexedTimeColumns) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  Store<engine::SqliteDialect> store(**backend);
  ASSERT_TRUE(store.archive(std::nullopt).has_value());
  ASSERT_TRUE(store.archive(3600).has_value());
  // The modules whose time column has an index of its own.
  struct Expect {
    const char* fragment;
    const char* index;
  };
  for (const Expect& e : {Expect{"expires_at", "quarngraph_telemetry_metrics USING INDEX telemetry_expires"},
                          Expect{"DELETE FROM quarnvorn_secrets_access_log",
                                 "quarnvorn_secrets_access_log USING INDEX access_log_created_at"}}) {
    SCOPED_TRACE(e.fragment);
    auto plans = sqlite_plans_of(**backend, e.fragment);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_TRUE(plans.front().mentions(e.index)) << plans.front().text();
    EXPECT_FALSE(plans.front().scans_table()) << plans.front().text();
  }
}

}  // namespace
}  // namespace quarn::maintenance

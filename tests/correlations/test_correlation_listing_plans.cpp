// How the correlation query runs on SQLite: newest updated first, ties by correlation_id, the page
// read off an index that holds that order after the filter's column, so a page costs the same
// however many rows the table or the filtered value holds. Narrowed by service type or by metric
// name the query walks that column's listing index; unfiltered, the listing order itself. No page
// sorts the matching rows or scans the table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../support/sqlite_plan.hpp"
#include "correlations/store.hpp"

namespace quarn::correlations {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

TEST(CorrelationListingPlans, SqlitePagesWalkAnIndexInListingOrder) {
  struct Case {
    const char* name;
    CorrelationFilter filter;
    const char* index;
  };
  CorrelationFilter by_service;
  by_service.service_type = "llm";
  CorrelationFilter by_metric;
  by_metric.metric_name = "latency_ms";
  CorrelationFilter by_metric_and_type = by_metric;
  by_metric_and_type.correlation_type = CorrelationType::Metric;
  const Case cases[] = {
      {"unfiltered", CorrelationFilter{}, "USING INDEX service_correlations_listing_order"},
      {"by service type", by_service, "USING INDEX service_correlations_service_listing_order"},
      {"by metric name", by_metric, "USING INDEX service_correlations_metric_listing_order"},
      {"by metric name and type", by_metric_and_type, "USING INDEX service_correlations_metric_listing_order"},
  };
  const CorrelationCursor cursor{"v1", json::Timestamp{1767225600, 0}, "c-0500"};
  for (const Case& c : cases) {
    for (const bool with_cursor : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_cursor ? ", with cursor" : ", first page"));
      auto backend = store::SqliteBackend::open("sqlite::memory:");
      ASSERT_TRUE(backend.has_value()) << backend.error().message;
      std::optional<CorrelationCursor> at;
      if (with_cursor) at = cursor;
      auto page = Store<engine::SqliteDialect>(**backend).query_json(c.filter, at, 100);
      ASSERT_TRUE(page.has_value()) << page.error().display();
      auto plans = sqlite_plans_of(**backend, "FROM quarnvorn_service_correlations WHERE");
      ASSERT_EQ(plans.size(), 1u);
      const StatementPlan& plan = plans.front();
      EXPECT_TRUE(plan.mentions(c.index)) << plan.text();
      EXPECT_FALSE(plan.scans_table()) << plan.text();
      EXPECT_FALSE(plan.sorts()) << plan.text();
    }
  }
}

}  // namespace
}  // namespace quarn::correlations

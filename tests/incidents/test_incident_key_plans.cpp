// How the two key lookups of the incident store run on SQLite: the fold probe of a new report and
// the correlation lookup of one key read the key rows of the tenant that name the key, then each
// incident by its id, so either costs what the matching incidents cost, however many other
// incidents the tenant has. Neither reads the tenant's incidents by tenant, unpacks stored keys or
// scans a table.
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "incidents/store.hpp"

namespace quarn::incidents {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

TEST(IncidentKeyPlans, SqliteLookupsReadTheMatchingIncidentsByKey) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  Store<engine::SqliteDialect> incidents(**backend);
  Incident report;
  report.incident_id = "00000000-0000-4000-8000-000000000001";
  report.tenant_id = "t1";
  report.category = "db";
  report.title = "down";
  report.correlation_keys = {"k1", "k2"};
  report.first_seen_at = report.last_seen_at = json::Timestamp{1767225600, 0};
  ASSERT_TRUE(incidents.record(report).has_value());  // probe, then insert
  ASSERT_TRUE(incidents.correlate("t1", "k1").has_value());

  // The probe and the lookup are the statements that order by last sighting.
  auto plans = sqlite_plans_of(**backend, "last_seen_at DESC");
  ASSERT_EQ(plans.size(), 2u);
  for (const StatementPlan& plan : plans) {
    SCOPED_TRACE(plan.sql);
    // The key rows (alias k) by the tenant and the key.
    EXPECT_TRUE(plan.mentions("SEARCH k USING PRIMARY KEY (tenant_id=? AND correlation_key=?)")) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    EXPECT_FALSE(plan.mentions("json_each(ir.correlation_keys)")) << plan.text();
    // The incidents are reached by their id alone.
    for (const auto& line : plan.lines) {
      if (line.detail.find(" ir ") != std::string::npos || line.detail.ends_with(" ir")) {
        EXPECT_NE(line.detail.find("(incident_id=?)"), std::string::npos) << plan.text();
      }
    }
  }
}

}  // namespace
}  // namespace quarn::incidents

// How the key lookups of the incident store run on SQLite: the fold probe of a new report reads
// the live key rows (those of open and investigating incidents) of the tenant that name the key,
// the correlation lookup of one key reads the key rows of every state, then each incident by its
// id, so either costs what the matching incidents cost, however many other incidents (or closed
// ones) the tenant has. Neither reads the tenant's incidents by tenant, unpacks stored keys or
// scans a table. The listing by a key list checks each key of the list against the key rows by
// their primary key.
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "incidents/store.hpp"

namespace quarn::incidents {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

void expect_incidents_by_id(const StatementPlan& plan) {
  for (const auto& line : plan.lines) {
    if (line.detail.find(" ir ") != std::string::npos || line.detail.ends_with(" ir")) {
      EXPECT_NE(line.detail.find("(incident_id=?)"), std::string::npos) << plan.text();
    }
  }
}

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
  int probes = 0;
  for (const StatementPlan& plan : plans) {
    SCOPED_TRACE(plan.sql);
    // The key rows (alias k) by the tenant and the key: the probe's from the live rows alone.
    const bool probe = plan.sql.find("LIMIT 1") != std::string::npos;
    probes += probe;
    EXPECT_TRUE(plan.mentions(probe ? "SEARCH k USING COVERING INDEX incident_correlation_keys_live "
                                      "(tenant_id=? AND correlation_key=?)"
                                    : "SEARCH k USING PRIMARY KEY (tenant_id=? AND correlation_key=?)"))
        << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    EXPECT_FALSE(plan.mentions("json_each(ir.correlation_keys)")) << plan.text();
    // The incidents are reached by their id alone.
    expect_incidents_by_id(plan);
  }
  EXPECT_EQ(probes, 1);
}

TEST(IncidentKeyPlans, SqliteListingByKeysChecksEachKeyRow) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  Store<engine::SqliteDialect> incidents(**backend);
  IncidentFilter filter;
  filter.tenant_id = "t1";
  filter.has_correlation_keys = {"k1", "k2", "k3"};
  ASSERT_TRUE(incidents.list(filter, std::nullopt, 10).has_value());
  auto plans = sqlite_plans_of(**backend, "first_seen_at DESC");
  ASSERT_EQ(plans.size(), 1u);
  const StatementPlan& plan = plans.front();
  EXPECT_TRUE(plan.mentions("SEARCH k USING PRIMARY KEY (tenant_id=? AND correlation_key=? AND incident_id=?)"))
      << plan.text();
  EXPECT_FALSE(plan.mentions("json_each(correlation_keys)")) << plan.text();
  EXPECT_FALSE(plan.scans_table()) << plan.text();
}

}  // namespace
}  // namespace quarn::incidents

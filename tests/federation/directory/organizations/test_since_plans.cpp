// How SQLite runs the listings of organizations, memberships and partner records since a time:
// the page seeks to the time in the (asserted_at, attestation_id) index and reads from there, so
// a page far into the table costs what a first page costs. From the start, the same index gives
// the order. Neither reads the table row by row nor sorts.
#include <gtest/gtest.h>

#include <string>

#include "../../../support/sqlite_plan.hpp"
#include "federation/directory/organizations/store.hpp"

namespace quarn::federation {
namespace {

using quarn::testing::sqlite_plans_of;
using org_rows::Listed;

template <Listed L>
void expect_seek_and_ordered_start(const char* table) {
  SCOPED_TRACE(table);
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  ASSERT_TRUE(org_rows::since<L>(**backend, Timestamp::from_micros(1'767'225'600'000'000), 10).has_value());
  ASSERT_TRUE(org_rows::since<L>(**backend, std::nullopt, 10).has_value());
  const auto seeks = sqlite_plans_of(**backend, std::string("FROM ") + table + " WHERE asserted_at > ?1");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_TRUE(seeks.front().mentions("(asserted_at>?)")) << seeks.front().text();
  EXPECT_FALSE(seeks.front().scans_table()) << seeks.front().text();
  EXPECT_FALSE(seeks.front().sorts()) << seeks.front().text();
  const auto starts = sqlite_plans_of(**backend, std::string("FROM ") + table + " WHERE ?1 IS NULL");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts.front().scans_table()) << starts.front().text();
  EXPECT_FALSE(starts.front().sorts()) << starts.front().text();
}

TEST(OrganizationSincePlans, APageSinceATimeSeeksToIt) {
  expect_seek_and_ordered_start<Listed::Organizations>("federation_organizations");
  expect_seek_and_ordered_start<Listed::Memberships>("federation_org_memberships");
  expect_seek_and_ordered_start<Listed::PartnerRecords>("federation_partner_records");
}

}  // namespace
}  // namespace quarn::federation

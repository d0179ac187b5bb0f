// How SQLite runs the trust-grant listing: over all grants it reads the listing-order index in
// order; filtered by a grantee or a granter it reads that key's index range and orders only those
// rows. No listing reads the table row by row.
#include <gtest/gtest.h>

#include "../support/sqlite_plan.hpp"
#include "audit/trust_grants.hpp"

namespace quarn::audit {
namespace {

using quarn::testing::sqlite_plans_of;

TEST(TrustGrantListingPlans, ListingReadsAnIndexNotTheTable) {
  struct Case {
    TrustGrantFilter filter;
    const char* index;
    bool in_order;
  };
  const Case cases[] = {
      {{}, "federation_trust_grants_listing_order", true},
      {{.include_revoked = true}, "federation_trust_grants_listing_order", true},
      {{.grantee_key = "key-1", .include_revoked = true}, "sqlite_autoindex_federation_trust_grants_2", false},
      {{.granter_key = "key-2"}, "idx_ftg_granter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    engine::BackendDispatch dispatch;
    dispatch.kind = engine::BackendKind::Sqlite;
    dispatch.sqlite = *backend;
    auto rows = list_trust_grants(dispatch, c.filter);
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    auto plans = sqlite_plans_of(**backend, "ORDER BY granted_at DESC, grant_id");
    ASSERT_EQ(plans.size(), 1u);
    const auto& plan = plans.front();
    EXPECT_TRUE(plan.mentions(std::string("INDEX ") + c.index)) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    if (c.in_order) {
      EXPECT_FALSE(plan.sorts()) << plan.text();
    }
  }
}

}  // namespace
}  // namespace quarn::audit

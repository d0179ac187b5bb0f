// How SQLite runs the outbound queue listing without filters: it walks the (enqueued_at, queue_id)
// index oldest first and stops at the limit, so a page costs the same whatever the queue holds;
// it never reads the table row by row nor sorts it.
#include <gtest/gtest.h>

#include "../support/sqlite_plan.hpp"
#include "outbound/store.hpp"

namespace quarn::outbound {
namespace {

TEST(OutboundListingPlan, UnfilteredPageWalksTheListingOrderIndex) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  ListFilter f;
  f.limit = 100;
  auto rows = Store<engine::SqliteDialect>(**backend).list_outbound(f);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto plans = quarn::testing::sqlite_plans_of(**backend, "FROM edge_outbound_queue WHERE 1=1 ORDER BY");
  ASSERT_EQ(plans.size(), 1u);
  const auto& plan = plans.front();
  EXPECT_TRUE(plan.mentions("edge_outbound_queue USING INDEX edge_outbound_queue_listing_order")) << plan.text();
  EXPECT_FALSE(plan.scans_table()) << plan.text();
  EXPECT_FALSE(plan.sorts()) << plan.text();
}

}  // namespace
}  // namespace quarn::outbound

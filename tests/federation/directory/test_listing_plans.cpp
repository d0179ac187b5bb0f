// How SQLite runs the federation listings: each page walks an index in the listing's order inside
// the range of its key filter and stops after its page, and the per-key lists read one index
// range in order. None reads the table row by row or sorts before its LIMIT.
#include <gtest/gtest.h>

#include "../../support/sqlite_plan.hpp"
#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/store.hpp"

namespace quarn::federation {
namespace {

using quarn::testing::StatementLog;
using quarn::testing::StatementPlan;

// Runs real listing calls on an in-memory SQLite store and judges the query plans of the
// statements they issued, not the rows. Each test opens a store, starts a StatementLog on it,
// makes its calls and then hands a piece of SQL text and an index name to the shared check. The
// log has to exist before the calls, because the plans are looked up among the statements it
// recorded. The stores hold no test rows, so filters and cursors serve to shape the SQL.
std::shared_ptr<store::SqliteBackend> open_store() {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  EXPECT_TRUE(backend.has_value()) << backend.error().message;
  return backend ? *backend : nullptr;
}

// The one statement run whose text holds `fragment` reads `index` in order: no table scan, no sort.
void expect_ordered_read(StatementLog& log, std::string_view fragment, std::string_view index) {
  // The fragment must pick out exactly one recorded statement; a listing that ran a second
  // matching read would fail here too.
  auto plans = log.plans_of(fragment);
  ASSERT_EQ(plans.size(), 1u) << fragment;
  const StatementPlan& plan = plans.front();
  // SQLite writes "USING COVERING INDEX" when the index alone answers the query, and that wording
  // would not match this text.
  EXPECT_TRUE(plan.mentions(std::string("USING INDEX ") + std::string(index))) << plan.text();
  EXPECT_FALSE(plan.scans_table()) << plan.text();
  EXPECT_FALSE(plan.sorts()) << plan.text();
}

TEST(FederationListingPlans, AttestationPagesWalkTheirListingIndex) {
  struct Case {
    std::optional<std::string> attesting, attested;
    bool with_cursor, with_caller;
    const char* index;
  };
  // The key filter decides the index: none gives the plain listing order, attested or attesting
  // its own. The cursor and the caller scope vary across the cases and must not change that
  // choice.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false, "federation_attestations_listing_order"},
      {std::nullopt, std::nullopt, true, true, "federation_attestations_listing_order"},
      {std::nullopt, "target-1", false, true, "federation_attestations_attested_listing_order"},
      {std::nullopt, "target-1", true, false, "federation_attestations_attested_listing_order"},
      {"issuer-1", std::nullopt, true, true, "federation_attestations_attesting_listing_order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index) + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    // A new store and log for each case keep the statements of earlier cases out of the count of
    // one.
    auto backend = open_store();
    ASSERT_NE(backend, nullptr);
    AttestationFilter filter;
    filter.attesting_key_id = c.attesting;
    filter.attested_key_id = c.attested;
    std::optional<AttestationCursor> cursor;
    // No row has to match this position; its presence adds the condition for continuing after an
    // earlier page.
    if (c.with_cursor) cursor = AttestationCursor{"v1", json::Timestamp::from_micros(1'000'000), "id-9"};
    std::optional<CallerScope> scope;
    if (c.with_caller) scope = CallerScope{"id-1", {"fam-1"}, {"com-1", "com-2"}};
    StatementLog log(*backend);
    auto page = attestation_pages::page(*backend, "list_attestations", filter, cursor, 100, scope);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    expect_ordered_read(log, "FROM federation_attestations WHERE", c.index);
  }
}

TEST(FederationListingPlans, RevocationPagesWalkTheirListingIndex) {
  struct Case {
    RevocationFilter filter;
    bool with_cursor;
    const char* index;
  };
  // The last case adds a pqc_completed condition to the key filter, which must not push the plan
  // into a sort or onto another index.
  const Case cases[] = {
      {{}, false, "federation_revocations_listing_order"},
      {{}, true, "federation_revocations_listing_order"},
      {{.revoked_key_id = "key-1"}, true, "federation_revocations_revoked_listing_order"},
      {{.revoking_key_id = "key-2", .pqc_completed = false}, false, "federation_revocations_revoking_listing_order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index) + (c.with_cursor ? " +cursor" : ""));
    auto backend = open_store();
    ASSERT_NE(backend, nullptr);
    std::optional<RevocationCursor> cursor;
    if (c.with_cursor) cursor = RevocationCursor{"v1", Timestamp::from_micros(1'000'000), "rev-9"};
    StatementLog log(*backend);
    auto page = list_revocations(*backend, c.filter, cursor, 100);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    // The ORDER BY text is searched for because it stays the same whichever filter or cursor the
    // case sets.
    expect_ordered_read(log, "ORDER BY revoked_at DESC, revocation_id DESC LIMIT", c.index);
  }
}

TEST(FederationListingPlans, PerKeyListsReadOneRangeInOrder) {
  auto backend = open_store();
  ASSERT_NE(backend, nullptr);
  SqliteFederationDirectory dir(backend);
  // One log serves all three calls, so each fragment below names the key column that sets its
  // statement apart from the others.
  StatementLog log(*backend);
  ASSERT_TRUE(dir.list_attestations_for("target-1").has_value());
  ASSERT_TRUE(dir.list_attestations_by("issuer-1").has_value());
  ASSERT_TRUE(dir.list_identity_occurrences_for("id-1").has_value());
  expect_ordered_read(log, "WHERE attested_key_id = ?1 AND tier = 'federation'",
                      "federation_attestations_attested_listing_order");
  expect_ordered_read(log, "WHERE attesting_key_id = ?1 AND tier = 'federation'",
                      "federation_attestations_attesting_listing_order");
  // SQLite gives this name itself to the index behind a table's first UNIQUE or PRIMARY KEY
  // constraint that needs one, so changing the table's constraints can change the number at the
  // end.
  expect_ordered_read(log, "FROM federation_identity_occurrences WHERE identity_key_id = ?1 ORDER BY",
                      "sqlite_autoindex_federation_identity_occurrences_1");
}

}  // namespace
}  // namespace quarn::federation

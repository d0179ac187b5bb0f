// The paged key listing's filters and keyset paging, on both backends.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"
#include "federation/directory/key_listing/key_listing.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// Fills a directory with keys, peer rows and revocations, then reads it through
// list_federation_keys and compares the ids in order. Keys go in through the directory's own
// put_public_key, while peer and revoke write their rows in SQL, one statement for each backend.
// The ids helper reads a single page; the paging test follows the cursor itself.
class KeyListingTest : public DirectoryTest {
 protected:
  // The ASSERT leaves only this helper, so a test carries on after a refused key, though it is
  // marked as failed.
  void put(const std::string& key_id, std::string_view valid_from, bool pqc = false) {
    KeyRecord r = testing::self_signed(key_id, keys_, pqc);
    r.valid_from = testing::ts(valid_from);
    if (pqc) r.pqc_completed_at = r.valid_from;
    auto ok = dir().put_public_key(std::move(r));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  // The fixture's sqlite_ handle decides the backend: when it is null, the Postgres handle is
  // used.
  engine::BackendDispatch dispatch() {
    engine::BackendDispatch d;
    if (sqlite_) {
      d.kind = engine::BackendKind::Sqlite;
      d.sqlite = sqlite_;
    } else {
      d.kind = engine::BackendKind::Postgres;
      d.postgres = postgres_;
    }
    return d;
  }
  std::vector<std::string> ids(const FederationKeyFilter& f, std::int64_t limit = 100,
                               const std::optional<FederationKeyCursor>& cursor = std::nullopt) {
    auto page = list_federation_keys(dispatch(), f, cursor, limit);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().display());
    std::vector<std::string> out;
    if (page) for (const auto& k : page->items) out.push_back(k.key_id);
    return out;
  }
  // The policy is pasted into the statement as SQL, so the caller passes either a quoted literal
  // or a bare NULL.
  void peer(const std::string& key_id, const std::string& policy, bool removed) {
    std::string removed_sqlite = removed ? "'2026-01-01T00:00:00+00:00'" : "NULL";
    std::string removed_pg = removed ? "'2026-01-01T00:00:00Z'" : "NULL";
    exec("INSERT INTO federation_peer_metadata (key_id, policy_blob, removed_at, dizoziz_row_hash) VALUES ('" +
             key_id + "', " + policy + ", " + removed_sqlite + ", 'h')",
         "INSERT INTO quarnvorn.federation_peer_metadata (key_id, policy_blob, removed_at, dizoziz_row_hash) VALUES "
         "('" + key_id + "', " + policy + ", " + removed_pg + ", 'h')");
  }
  // The last UUID group is eleven zeros plus n, so n must be a single digit, and a different one
  // for each revocation. The effective date lies in 2099, while the tests expect the key to count
  // as revoked already: the filter goes by the revocation's existence.
  void revoke(const std::string& key_id, int n) {
    std::string id = "00000000-0000-0000-0000-00000000000" + std::to_string(n);
    exec("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, "
         "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
         "dizoziz_row_hash) VALUES ('" + id + "', '" + key_id + "', '" + key_id +
             "', '2026-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00', '{}', x'00', 's', '" + key_id +
             "', '2026-01-01T00:00:00+00:00', 'h')",
         "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
         "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, dizoziz_row_hash) VALUES ('" + id + "', '" + key_id + "', '" + key_id +
             "', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', '{}', '\\x00', 's', '" + key_id +
             "', '2026-01-01T00:00:00Z', 'h')");
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(KeyListingTest, RevokedAndCohortFilters) {
  put("k-a", "2026-02-01T00:00:00Z");
  put("k-b", "2026-02-02T00:00:00Z");
  put("k-c", "2026-02-03T00:00:00Z");
  put("k-d", "2026-02-04T00:00:00Z");
  put("k-e", "2026-02-05T00:00:00Z");
  revoke("k-a", 1);
  // A second revocation of the same key must not list that key twice.
  revoke("k-a", 2);
  peer("k-b", "'{\"cohort_scope\":\"blue\"}'", false);
  peer("k-c", "'{\"cohort_scope\":\"blue\"}'", true);
  peer("k-d", "'{\"cohort_scope\":\"Blue\"}'", false);
  peer("k-e", "NULL", false);
  EXPECT_EQ(ids({}), (std::vector<std::string>{"k-e", "k-d", "k-c", "k-b", "k-a"}));
  EXPECT_EQ(ids({.revoked = true}), (std::vector<std::string>{"k-a"}));
  EXPECT_EQ(ids({.revoked = false}), (std::vector<std::string>{"k-e", "k-d", "k-c", "k-b"}));
  // Only k-b matches: k-c has the same scope but its peer row is removed, k-d differs in letter
  // case, k-e has no policy and k-a has no peer row.
  EXPECT_EQ(ids({.cohort_scope = "blue"}), (std::vector<std::string>{"k-b"}));
  EXPECT_EQ(ids({.revoked = false, .cohort_scope = "Blue"}), (std::vector<std::string>{"k-d"}));
}

// Three keys share one instant, so a cursor holding only the time would skip or repeat some of
// them between pages of one row.
TEST_P(KeyListingTest, SameInstantOrdersByKeyIdAndPagesLoseNothing) {
  put("k-a", "2026-02-01T00:00:00.25Z");
  put("k-b", "2026-02-01T00:00:00.25Z", true);
  put("k-c", "2026-02-01T00:00:00.000001Z");
  put("K-z", "2026-02-01T00:00:00.25Z");
  std::vector<std::string> all;
  std::optional<FederationKeyCursor> cursor;
  // Four rows at one per page need four reads; the fifth allows for an empty last page, and the
  // bound ends the test if the cursor never runs out.
  for (int i = 0; i < 5; ++i) {
    auto page = list_federation_keys(dispatch(), {}, cursor, 1);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    for (const auto& k : page->items) all.push_back(k.key_id);
    cursor = page->next_cursor;
    if (!cursor) break;
  }
  // Newest first, then key id descending by byte value. "K" (0x4B) sorts below "k" (0x6B), so K-z
  // follows k-a; a collation that ignores case would put it first. k-c is last because its time is
  // earlier, whatever its id.
  EXPECT_EQ(all, (std::vector<std::string>{"k-b", "k-a", "K-z", "k-c"}));
  EXPECT_EQ(ids({.pqc_completed = true}), (std::vector<std::string>{"k-b"}));
  EXPECT_EQ(ids({.pqc_completed = false}), (std::vector<std::string>{"k-a", "K-z", "k-c"}));
}

TEST_P(KeyListingTest, RefusalsAndTexts) {
  // One above the upper bound of 10000.
  auto bad_limit = list_federation_keys(dispatch(), {}, std::nullopt, 10001);
  ASSERT_FALSE(bad_limit.has_value());
  EXPECT_EQ(bad_limit.error().token(), "read_invalid_argument");
  EXPECT_NE(bad_limit.error().display().find("limit must be in [1, 10000], got 10001"), std::string::npos);
  // The limit used with this cursor is valid, so the version is the only ground for refusal.
  FederationKeyCursor v2{"v2", testing::ts("2026-01-01T00:00:00Z"), "x"};
  auto bad_cursor = list_federation_keys(dispatch(), {}, v2, 5);
  ASSERT_FALSE(bad_cursor.has_value());
  EXPECT_EQ(bad_cursor.error().token(), "read_invalid_cursor");
  // The wording differs between the backends, and each text is pinned as it stands.
  EXPECT_NE(bad_cursor.error().display().find(is_sqlite() ? "FederationKeyCursor version v2 unsupported; v1 only"
                                                          : "FederationKeyCursor version v2 unsupported; v0.5.5 ships v1"),
            std::string::npos)
      << bad_cursor.error().display();
}

QUARN_BOTH_BACKENDS(KeyListingTest);

}  // namespace
}  // namespace quarn::federation

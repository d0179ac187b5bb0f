// Identity occurrence revocations: stored, listed, and brought forward but never lost.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// The rule under test is that one occurrence keeps a single revocation, the one with the earliest
// effective_at.
class OccurrenceRevocationTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // The identity and both occurrences need key rows before a revocation can refer to them.
    for (const char* id : {"id-1", "occ-b", "occ-a"}) {
      auto ok = dir().put_public_key(testing::self_signed(id, keys_, false));
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }
  }
  // Only effective_at varies between calls, since it decides which of two revocations stands.
  IdentityOccurrenceRevocation revocation(const std::string& occ, std::string_view effective) {
    IdentityOccurrenceRevocation r;
    r.identity_key_id = "id-1";
    r.occurrence_key_id = occ;
    r.revoked_at = testing::ts("2026-01-01T00:00:00Z");
    r.effective_at = testing::ts(effective);
    r.dizoziz_row_hash = "ignored";
    return r;
  }
  // Reports trouble with EXPECT and ADD_FAILURE because the ASSERT macros return no value and so
  // only compile in void functions. When nothing matches, the caller gets a default record and its
  // own checks run on.
  IdentityOccurrenceRevocation stored(const std::string& occ) {
    auto list = dir().list_identity_occurrence_revocations_for("id-1");
    EXPECT_TRUE(list.has_value());
    for (auto& r : *list)
      if (r.occurrence_key_id == occ) return r;
    ADD_FAILURE() << "no revocation of " << occ;
    return {};
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(OccurrenceRevocationTest, StoredWithComputedHashInOccurrenceOrder) {
  // A date far ahead is listed like any other, so the list also holds revocations not yet in
  // force.
  auto b = revocation("occ-b", "2099-01-01T00:00:00Z");
  b.reason = "lost";
  // Deliberately unsorted: the witnesses must come back in the order given.
  b.witness_set = {"w2", "w1"};
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(b).has_value());
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(revocation("occ-a", "2026-01-01T00:00:00.5Z")).has_value());
  auto list = dir().list_identity_occurrence_revocations_for("id-1");
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].occurrence_key_id, "occ-a");
  EXPECT_EQ((*list)[1].witness_set, (std::vector<std::string>{"w2", "w1"}));
  // The caller's "ignored" is dropped before hashing, so a match shows that the store computed the
  // hash itself.
  b.dizoziz_row_hash.clear();
  EXPECT_EQ((*list)[1].dizoziz_row_hash, *identity_occurrence_revocation_row_hash(b));
  auto none = dir().list_identity_occurrence_revocations_for("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(OccurrenceRevocationTest, EarlierRevocationReplacesLaterOneStands) {
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(revocation("occ-a", "2099-01-01T00:00:00Z")).has_value());
  // The put succeeds although nothing is written, so success does not tell a caller that its
  // revocation is the one stored.
  auto later = revocation("occ-a", "2099-06-01T00:00:00Z");
  later.reason = "later";
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(later).has_value());
  EXPECT_EQ(stored("occ-a").effective_at, testing::ts("2099-01-01T00:00:00Z"));
  EXPECT_FALSE(stored("occ-a").reason.has_value());
  // An earlier instant replaces the whole row: date, reason and hash below all come from the new
  // record.
  auto earlier = revocation("occ-a", "2026-02-01T00:00:00.000001Z");
  earlier.reason = "compromised";
  earlier.witness_set = {"w"};
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(earlier).has_value());
  auto now = stored("occ-a");
  EXPECT_EQ(now.effective_at, testing::ts("2026-02-01T00:00:00.000001Z"));
  EXPECT_EQ(now.reason, std::optional<std::string>("compromised"));
  earlier.dizoziz_row_hash.clear();
  EXPECT_EQ(now.dizoziz_row_hash, *identity_occurrence_revocation_row_hash(earlier));
  // The same instant again changes nothing.
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(revocation("occ-a", "2026-02-01T00:00:00.000001Z")).has_value());
  // The repeat carried no reason. Had an equal instant counted as earlier, it would have erased
  // "compromised".
  EXPECT_EQ(stored("occ-a").reason, std::optional<std::string>("compromised"));
}

// The identity exists and only the occurrence key is missing, so the second reference alone is
// enough to refuse the row.
TEST_P(OccurrenceRevocationTest, UnknownKeyIsInvalidArgument) {
  auto r = dir().put_identity_occurrence_revocation(revocation("nobody", "2026-01-01T00:00:00Z"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "federation_invalid_argument");
  EXPECT_EQ(r.error().display().rfind("invalid argument: FK constraint violated on identity_occurrence_revocation insert: ",
                                      0),
            0u)
      << r.error().display();
  auto list = dir().list_identity_occurrence_revocations_for("id-1");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

QUARN_BOTH_BACKENDS(OccurrenceRevocationTest);

}  // namespace
}  // namespace quarn::federation

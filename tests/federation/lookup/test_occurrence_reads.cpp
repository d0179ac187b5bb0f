// The identity occurrence reads, forward and reverse, on both backends.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// Rows are written by SQL and not through the admission path, which lets a test store a binding
// with only one of its two encryption keys.
class OccurrenceReadsTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    for (const char* id : {"id-1", "id-2", "occ-b", "occ-a", "occ-C"}) {
      auto ok = dir().put_public_key(testing::self_signed(id, keys_, false));
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }
  }
  // The last three arguments are SQL expressions, so the caller passes NULL or a literal with its
  // own quotes; the two ids are quoted here.
  void bind(const std::string& identity, const std::string& occurrence, const std::string& valid_until,
            const std::string& x25519, const std::string& mlkem) {
    // Each backend gets its own spelling of UTC, +00:00 for SQLite and Z for PostgreSQL.
    std::string values = "('" + identity + "', '" + occurrence + "', 'phone', '2026-01-01T00:00:00" +
                         (is_sqlite() ? "+00:00" : "Z") + "', " + valid_until + ", 'h', " + x25519 + ", " + mlkem +
                         ")";
    std::string cols =
        " (identity_key_id, occurrence_key_id, device_class, asserted_at, valid_until, dizoziz_row_hash, "
        "pubkey_x25519_base64, pubkey_ml_kem_768_base64) VALUES ";
    exec("INSERT INTO federation_identity_occurrences" + cols + values,
         "INSERT INTO quarnvorn.federation_identity_occurrences" + cols + values);
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(OccurrenceReadsTest, ListIsOrderedBytewiseAndKeepsExpiredBindings) {
  // Each key decodes to a single byte. The read still returns the pair below, so it does not
  // repeat the length checks of admission.
  bind("id-1", "occ-b", "NULL", "'eA=='", "'bQ=='");
  bind("id-1", "occ-a", is_sqlite() ? "'2026-01-02T00:00:00+00:00'" : "'2026-01-02T00:00:00Z'", "'eA=='", "NULL");
  bind("id-1", "occ-C", "NULL", "NULL", "NULL");
  auto list = dir().list_identity_occurrences_for("id-1");
  ASSERT_TRUE(list.has_value()) << list.error().display();
  std::vector<std::string> ids;
  for (const auto& o : *list) ids.push_back(o.occurrence_key_id);
  // 'C' is 0x43 and 'a' is 0x61, so occ-C leads although it was inserted last.
  EXPECT_EQ(ids, (std::vector<std::string>{"occ-C", "occ-a", "occ-b"}));
  EXPECT_FALSE((*list)[1].encryption_pubkeys.has_value());  // only one of the two keys stored
  EXPECT_TRUE((*list)[1].valid_until.has_value());
  EXPECT_TRUE((*list)[2].encryption_pubkeys.has_value());
  auto none = dir().list_identity_occurrences_for("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(OccurrenceReadsTest, ReverseLookupIsDeterministic) {
  // id-2 is bound first, so the answer id-1 cannot come from taking the earliest row.
  bind("id-2", "occ-a", "NULL", "NULL", "NULL");
  bind("id-1", "occ-a", "NULL", "NULL", "NULL");
  // Repeated because a query without a fixed order could change its choice between calls.
  for (int i = 0; i < 3; ++i) {
    auto found = dir().lookup_identity_for_occurrence("occ-a");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->identity_key_id, "id-1");
  }
  auto none = dir().lookup_identity_for_occurrence(" occ-a");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Length 6 keeps the NUL. Cut at the NUL, the argument would be "occ-a" and find a row.
  auto nul = dir().lookup_identity_for_occurrence(std::string("occ-a\0", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().token(), "federation_invalid_argument");
}

QUARN_BOTH_BACKENDS(OccurrenceReadsTest);

}  // namespace
}  // namespace quarn::federation

// Admission of identity occurrences, on both backends.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// Only the length matters to the tests, so n bytes of value 7 serve where a real public key would
// stand.
std::string b64_of(std::size_t n) { return crypto::base64_encode(crypto::Bytes(n, 7)); }

class OccurrenceAdmissionTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // Both ends of an occurrence refer to key rows by foreign key, so identities and occurrence
    // key are stored before any test runs.
    for (const char* id : {"id-1", "id-2", "occ-1"}) {
      auto ok = dir().put_public_key(testing::self_signed(id, keys_, false));
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }
  }
  // Builds a record that passes every admission check when both keys exist; tests then spoil one
  // field at a time.
  IdentityOccurrence occurrence(const std::string& identity, const std::string& occ) {
    IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = occ;
    o.device_class = "phone";
    // Nine fractional digits on purpose, to show what precision the store keeps.
    o.asserted_at = testing::ts("2026-01-01T00:00:00.123456789Z");
    // 32 bytes is the size of an X25519 public key and 1184 that of an ML-KEM-768 one.
    o.encryption_pubkeys = EncryptionPubkeys{b64_of(32), b64_of(1184)};
    o.dizoziz_row_hash = "";
    return o;
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(OccurrenceAdmissionTest, StoresWithComputedHashAndRefusesASecondRow) {
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("id-1", "occ-1")).has_value());
  // The same occurrence key under another identity is accepted, so uniqueness belongs to the pair
  // and not to the occurrence alone.
  auto o2 = occurrence("id-2", "occ-1");
  o2.encryption_pubkeys.reset();
  ASSERT_TRUE(dir().put_identity_occurrence(o2).has_value());
  auto list = dir().list_identity_occurrences_for("id-1");
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  const auto& stored = (*list)[0];
  // The time is cut to microseconds, not rounded: .123456789 becomes .123456, where rounding would
  // give .123457.
  EXPECT_EQ(stored.asserted_at, testing::ts("2026-01-01T00:00:00.123456Z"));
  auto expected = occurrence("id-1", "occ-1");
  // The hash covers the time as stored. Hashing the nanosecond value instead would give a row that
  // no longer matches its own hash once read back.
  expected.asserted_at = stored.asserted_at;
  EXPECT_EQ(stored.dizoziz_row_hash, *identity_occurrence_row_hash(expected));
  ASSERT_TRUE(stored.encryption_pubkeys.has_value());
  // Even an identical record is refused, so a caller cannot repeat this put as a harmless retry.
  auto second = dir().put_identity_occurrence(occurrence("id-1", "occ-1"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().token(), "federation_backend");
  EXPECT_NE(second.error().display().find("insert identity_occurrence: "), std::string::npos);
  auto two = dir().list_identity_occurrences_for("id-2");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_FALSE((*two)[0].encryption_pubkeys.has_value());
}

// Each step repairs the fault just reported and leaves a later one in place, which proves the
// order: device class, X25519 key, ML-KEM key, then the foreign key.
TEST_P(OccurrenceAdmissionTest, RefusalsInTheirOrder) {
  auto o = occurrence("id-1", "occ-1");
  o.device_class = "toaster";
  o.encryption_pubkeys->x25519_base64 = "!!";
  auto r = dir().put_identity_occurrence(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "federation_device_class_rejected");
  o.device_class = "laptop";
  // Now both keys are bad, and the X25519 one must be named first.
  o.encryption_pubkeys->ml_kem_768_base64 = b64_of(3);
  r = dir().put_identity_occurrence(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("invalid argument: encryption_pubkeys.x25519_base64 not valid base64: ", 0), 0u)
      << r.error().display();
  // Valid base64 of the wrong length, so decoding passes and the size check answers.
  o.encryption_pubkeys->x25519_base64 = b64_of(31);
  r = dir().put_identity_occurrence(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31");
  o.encryption_pubkeys->x25519_base64 = b64_of(32);
  r = dir().put_identity_occurrence(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid argument: encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 3");
  auto missing = dir().put_identity_occurrence(occurrence("id-1", "nobody"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().token(), "federation_invalid_argument");
  EXPECT_EQ(missing.error().display().rfind("invalid argument: FK constraint violated on identity_occurrence insert: ", 0),
            0u)
      << missing.error().display();
  auto list = dir().list_identity_occurrences_for("id-1");
  ASSERT_TRUE(list.has_value());
  // None of the five refused puts may leave a row behind.
  EXPECT_TRUE(list->empty());
}

QUARN_BOTH_BACKENDS(OccurrenceAdmissionTest);

}  // namespace
}  // namespace quarn::federation

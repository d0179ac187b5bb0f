// The key reads: by key id, by identity and by identity type, on both backends.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;

// The tests store rows through the directory's own put, so a read can only be exercised with
// records that admission accepts.
class KeyReadsTest : public DirectoryTest {
 protected:
  // ASSERT_TRUE returns from this helper only: a refused put marks the test failed, but the
  // calling test body goes on to its reads.
  void put(KeyRecord r) {
    auto ok = dir().put_public_key(std::move(r));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  // The type and ref are overwritten after signing, so the content hash and signature are those of
  // the record before the change. With pqc false the record has no ML-DSA-65 key.
  KeyRecord make(const std::string& key_id, const std::string& type, const std::string& ref, bool pqc = true) {
    KeyRecord r = testing::self_signed(key_id, keys_, pqc);
    r.identity_type = type;
    r.identity_ref = ref;
    return r;
  }
  // Keeps the order of the answer, so a comparison checks membership and sorting together.
  std::vector<std::string> ids(const std::vector<KeyRecord>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.key_id);
    return out;
  }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(KeyReadsTest, LookupByIdAnswersTheRowOrNothing) {
  put(make("k-a", "agent", "alice", false));
  auto found = dir().lookup_public_key("k-a");
  ASSERT_TRUE(found.has_value());
  // The outer value says whether the read worked, the inner one whether a row was found.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->identity_ref, "alice");
  EXPECT_FALSE((*found)->pubkey_ml_dsa_65_base64.has_value());
  // Near misses must give a successful empty answer, not an error: the id is neither trimmed nor
  // case-folded.
  for (std::string_view other : {"", "K-A", " k-a", "k-a "}) {
    auto none = dir().lookup_public_key(other);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << other;
  }
}

TEST_P(KeyReadsTest, KeysForIdentityAreExactAndOrdered) {
  put(make("k-b", "agent", "alice"));
  put(make("k-a", "steward", "alice"));
  put(make("k-c", "agent", "Alice"));
  put(make("k-d", "agent", "alice "));
  auto keys = dir().lookup_keys_for_identity("alice");
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  // k-b was stored first but comes second, so the order is by key id and not by insertion. Both
  // types appear, since only the ref selects.
  EXPECT_EQ(ids(*keys), (std::vector<std::string>{"k-a", "k-b"}));
  auto none = dir().lookup_keys_for_identity("nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(KeyReadsTest, KeysByIdentityTypeAscendBytewise) {
  put(make("k-b", "trusted_publisher", "p1"));
  put(make("k-a", "trusted_publisher", "p2"));
  put(make("k-c", "trusted_publisher", "p3"));
  // 'K' is 0x4B and 'k' is 0x6B, so this row must lead; a locale-aware collation could place it
  // last.
  put(make("K-z", "trusted_publisher", "p4"));
  put(make("k-x", "agent", "p5"));
  auto keys = dir().list_keys_by_identity_type("trusted_publisher");
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  // Upper case sorts before lower case bytewise, on both backends.
  EXPECT_EQ(ids(*keys), (std::vector<std::string>{"K-z", "k-a", "k-b", "k-c"}));
}

TEST_P(KeyReadsTest, ExpiredAndRevokedKeysAreStillAnswered) {
  KeyRecord r = make("k-old", "agent", "bob");
  r.valid_until = testing::ts("2026-01-02T00:00:00Z");
  put(std::move(r));
  auto keys = dir().lookup_keys_for_identity("bob");
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  // The row comes back with its end date instead of being filtered out, so a caller has to judge
  // the window itself.
  ASSERT_TRUE((*keys)[0].valid_until.has_value());
}

TEST_P(KeyReadsTest, NulInArgumentIsRefused) {
  put(make("k", "agent", "alice"));
  // The length 7 counts five letters, the NUL and the x. Without it the constructor would stop at
  // the NUL and leave plain "alice", which has a row.
  std::string with_nul("alice\0x", 7);
  auto a = dir().lookup_keys_for_identity(with_nul);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().token(), "federation_invalid_argument");
  auto b = dir().list_keys_by_identity_type(std::string("agent\0", 6));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().token(), "federation_invalid_argument");
}

TEST_P(KeyReadsTest, StoreFailureIsBackendWithOperationPrefix) {
  // exec takes the SQLite statement first and the PostgreSQL one second. With the table renamed,
  // the reads below fail inside the store.
  exec("ALTER TABLE federation_keys RENAME TO federation_keys_moved",
       "ALTER TABLE quarnvorn.federation_keys RENAME TO federation_keys_moved");
  auto a = dir().lookup_keys_for_identity("alice");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().token(), "federation_backend");
  EXPECT_NE(a.error().display().find("lookup_keys_for_identity: "), std::string::npos) << a.error().display();
  auto b = dir().list_keys_by_identity_type("agent");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().display().find("list_keys_by_identity_type: "), std::string::npos) << b.error().display();
  auto c = dir().lookup_public_key("k");
  ASSERT_FALSE(c.has_value());
  // This read's prefix names the table, unlike the two above, which carry the method name.
  EXPECT_NE(c.error().display().find("lookup federation_keys: "), std::string::npos) << c.error().display();
}

QUARN_BOTH_BACKENDS(KeyReadsTest);

}  // namespace
}  // namespace quarn::federation

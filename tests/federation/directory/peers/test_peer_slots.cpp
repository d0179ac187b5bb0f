// The peer operations of the directory on both backends, as sibling modules reach them: the life
// of a peer through the seven slots, the errors each answers, and the row hashes they store.
#include <gtest/gtest.h>

#include "../directory_test_support.hpp"
#include "federation/directory/peers/peers.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;

// Adds nothing to the shared fixture. It exists so that this suite has a name of its own to be
// instantiated under for both backends.
class PeerSlots : public DirectoryTest {};
QUARN_BOTH_BACKENDS(PeerSlots);

errors::FederationErrorKind peer_error_kind(const FederationError& e) { return e.variant(); }

// The order of the steps matters, since each one starts from the row the step before it left. A
// read has two layers: the outer result says whether the lookup worked, the inner optional whether
// a live peer was found, so an absent peer is a success holding nothing.
TEST_P(PeerSlots, LifeOfAPeer) {
  FederationDirectory& d = dir();
  ASSERT_TRUE(d.add_peer_record("p", "cHVi", "peer", std::string("rns:1")));
  auto row = d.peer_metadata_for("p");
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().display());
  EXPECT_EQ((*row)->trust, TrustClass::Untrusted);
  EXPECT_EQ((*row)->transport_identity, std::optional<std::string>("rns:1"));
  EXPECT_EQ((*row)->inserted_at, (*row)->updated_at);
  // Hashing the row as read back must give the stored hash, so a value changed on its way through
  // storage fails here.
  EXPECT_EQ(*peer_metadata_row_hash(**row), (*row)->dizoziz_row_hash);

  // An empty alias is a value and not an absence: it has to come back as "" and not as nullopt.
  ASSERT_TRUE(d.update_peer_alias("p", std::string("")));
  ASSERT_TRUE(d.update_peer_trust("p", TrustClass::Restricted));
  ASSERT_TRUE(d.update_peer_notes("p", std::nullopt));
  ASSERT_TRUE(d.update_peer_policy("p", testing::js(R"({"b":1.50,"a":null})")));
  row = d.peer_metadata_for("p");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->alias, std::optional<std::string>(""));
  EXPECT_EQ((*row)->trust, TrustClass::Restricted);
  // The policy comes back with its keys sorted while 1.50 keeps its trailing zero.
  EXPECT_EQ(json::to_text(*(*row)->policy_blob), R"({"a":null,"b":1.50})");
  EXPECT_EQ(*peer_metadata_row_hash(**row), (*row)->dizoziz_row_hash);

  // Removal with false hides the peer and makes updates answer PeerNotFound, yet the same key id
  // can be added again. Removal with true takes the public key away as well.
  ASSERT_TRUE(d.remove_peer_record("p", false));
  EXPECT_FALSE(*d.peer_metadata_for("p"));
  auto again = d.update_peer_trust("p", TrustClass::Trusted);
  ASSERT_FALSE(again);
  EXPECT_EQ(peer_error_kind(again.error()), errors::FederationErrorKind::PeerNotFound);
  ASSERT_TRUE(d.add_peer_record("p", "cHVi", "peer", std::nullopt));
  row = d.peer_metadata_for("p");
  ASSERT_TRUE(row && *row);
  // A peer added again must not inherit the alias, policy or transport of its earlier life.
  EXPECT_FALSE((*row)->alias || (*row)->policy_blob || (*row)->transport_identity);
  ASSERT_TRUE(d.remove_peer_record("p", true));
  EXPECT_FALSE(*d.peer_metadata_for("p"));
  EXPECT_FALSE(*d.lookup_public_key("p"));
}

TEST_P(PeerSlots, RefusalsBeforeStorage) {
  FederationDirectory& d = dir();
  // The calls run while this array is built. Where several arguments are empty, the key id is the
  // one reported. The explicit length 3 keeps the U+0000 inside the view, where a plain literal
  // would end at "k".
  const std::pair<DirResult<void>, std::string> cases[] = {
      {d.add_peer_record("", "x", "t", std::nullopt), "key_id must be non-empty"},
      {d.add_peer_record("", "", "", std::nullopt), "key_id must be non-empty"},
      {d.add_peer_record("k", "", "t", std::nullopt), "pubkey_ed25519_base64 must be non-empty"},
      {d.add_peer_record("k", "x", "", std::nullopt), "identity_type must be non-empty"},
      {d.update_peer_alias(std::string_view("k\0x", 3), std::nullopt), "key_id holds U+0000"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result);
    EXPECT_EQ(peer_error_kind(result.error()), errors::FederationErrorKind::InvalidArgument);
    EXPECT_NE(result.error().display().find(text), std::string::npos) << result.error().display();
  }
  auto missing = d.remove_peer_record("nobody", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "peer record not found for key_id=nobody");
  ASSERT_TRUE(d.add_peer_record("k", "x", "t", std::nullopt));
  auto conflict = d.add_peer_record("k", "y", "t", std::nullopt);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(*conflict.error().message(), "key_id k already exists with different pubkey");
  // The public key now matches, so the comparison reaches the metadata row, where no transport
  // against "t" counts as a difference.
  conflict = d.add_peer_record("k", "x", "t", std::string("t"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(*conflict.error().message(),
            "peer_metadata row for key_id k already exists with different transport_identity");
}

}  // namespace
}  // namespace quarn::federation

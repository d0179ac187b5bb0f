// An eviction batch's one transaction, on both backends: the directory writes each withdrawal and
// runs the blob's deletion after it; a row refused mid-batch leaves every blob and row as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/backend_fixture.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/directory.hpp"
#include "replication/store.hpp"

namespace quarn::replication {
namespace {

Sha256 hash_of(std::uint8_t fill) {
  Sha256 sha{};
  sha.fill(fill);
  return sha;
}

std::span<const std::uint8_t> key_of(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

class WithdrawAndDeleteTest : public quarn::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    directory_ = federation::directory_for(backend_);
  }

  // A stored blob of `size` bytes held elsewhere (no inline bytes).
  void store_blob(const Sha256& sha, int size) {
    const std::string hex = blobs::to_hex(sha);
    const std::string values = "'s3', 'ref', " + std::to_string(size) + ")";
    exec("INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes) VALUES (x'" + hex + "', " +
             values,
         "INSERT INTO quarnvorn.federation_blobs (sha256, storage_kind, external_ref, size_bytes) VALUES (decode('" +
             hex + "', 'hex'), " + values);
  }

  std::uint64_t stored_bytes() {
    auto bytes = engine::with_store<Store>(backend_, [](auto& s) { return s.blob_bytes(); });
    EXPECT_TRUE(bytes) << bytes.error().display();
    return bytes ? *bytes : 0;
  }

  Result<std::vector<bool>, BlobError> run(const std::vector<federation::AttestationBatchItem>& items) {
    return engine::with_store<Store>(
        backend_, [&](auto& s) { return s.withdraw_and_delete(*directory_, std::span(items)); });
  }

  std::shared_ptr<federation::FederationDirectory> directory_;
};

// A withdrawal by a key no directory row registers: its insert is refused by the foreign key.
federation::PreparedAttestation unregistered_withdrawal() {
  federation::Attestation a;
  a.attestation_id = "8c1a1d0e-3b7e-4f39-9a57-6d7c6b1f2e01";
  a.attesting_key_id = "nobody-registered";
  a.attested_key_id = "nobody-registered";
  a.attestation_type = "withdraws";
  a.attestation_envelope = json::Value(json::Object{});
  a.scrub_signature_classical = "sig";
  a.scrub_key_id = "nobody-registered";
  a.dizoziz_row_hash = "h";
  return federation::PreparedAttestation{std::move(a), crypto::Bytes(32, 1), std::nullopt};
}

TEST_P(WithdrawAndDeleteTest, DeletesEachItemsBlobInOrder) {
  store_blob(hash_of(1), 10);
  store_blob(hash_of(3), 30);
  const Sha256 a = hash_of(1), missing = hash_of(2), c = hash_of(3);
  auto deleted = run({{nullptr, key_of(a)}, {nullptr, key_of(missing)}, {nullptr, key_of(c)}});
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(*deleted, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stored_bytes(), 0u);
}

TEST_P(WithdrawAndDeleteTest, ARowRefusedMidBatchStoresAndDeletesNothing) {
  store_blob(hash_of(1), 10);
  store_blob(hash_of(2), 20);
  const Sha256 a = hash_of(1), b = hash_of(2);
  const federation::PreparedAttestation refused = unregistered_withdrawal();
  auto deleted = run({{nullptr, key_of(a)}, {&refused, key_of(b)}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), "blob_backend");
  EXPECT_NE(deleted.error().display().find("withdraw_and_delete: "), std::string::npos) << deleted.error().display();
  // The first blob's deletion ran before the refusal and was rolled back with it.
  EXPECT_EQ(stored_bytes(), 30u);
  auto rows = directory_->list_attestations_by("nobody-registered");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_P(WithdrawAndDeleteTest, AFollowUpWithoutTextForTheDialectIsRefusedBeforeAnyStatement) {
  store_blob(hash_of(1), 10);
  const Sha256 a = hash_of(1);
  const std::vector<federation::AttestationBatchItem> items{{nullptr, key_of(a)}};
  // Each dialect's text left out in turn: only the directory's own dialect's text counts.
  const std::string_view sql = "DELETE FROM nowhere WHERE k = ?1";
  const federation::AttestationFollowUp follow_up =
      sqlite() ? federation::AttestationFollowUp{"batch", {}, sql} : federation::AttestationFollowUp{"batch", sql, {}};
  auto changed = directory_->put_prepared_attestations_then(items, follow_up);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().variant(), federation::FederationError::Kind::InvalidArgument);
  EXPECT_EQ(stored_bytes(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Backends, WithdrawAndDeleteTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarn::replication

// The "revoked at T" probe and the post-quantum sweep's stop, on both backends.
#include <gtest/gtest.h>

#include "../directory_test_support.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/pqc_sweep/pqc_sweep.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"

namespace quarn::federation::testing {
namespace {

class RevocationProbeTest : public DirectoryTest {
 protected:
  // A revocation of `revoked` signed by `keys` under `revoking`.
  Revocation signed_revocation(const std::string& revoked, const std::string& revoking, const TestKeys& keys,
                               Timestamp effective, Timestamp scrub) {
    Revocation r;
    r.revocation_id =
        *canonical_uuid_text("0b6c6a52-4d4e-4b8f-9b1e-" + std::to_string(100000000000 + scrub.seconds % 1000));
    r.revoked_key_id = revoked;
    r.revoking_key_id = revoking;
    r.revoked_at = scrub;
    r.effective_at = effective;
    r.revocation_envelope = js(R"({"revoked_key_id":")" + revoked + R"("})");
    std::string bytes = *verify::jcs_canonicalize(r.revocation_envelope);
    r.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    r.scrub_signature_classical = crypto::base64_encode(keys.ed_sign(bytes));
    r.scrub_key_id = revoking;
    r.scrub_timestamp = scrub;
    return r;
  }
};

TEST_P(RevocationProbeTest, EffectiveAtCountsFromItsInstant) {
  const TestKeys k = TestKeys::make();
  ASSERT_TRUE(dir().put_public_key(self_signed("k", k, false)));
  ASSERT_TRUE(dir().put_public_key(self_signed("other", TestKeys::make(), false)));
  const Timestamp effective = ts("2030-01-01T00:00:00.000001Z");
  ASSERT_TRUE(dir().put_revocation(signed_revocation("k", "k", k, effective, ts("2026-02-01T00:00:00Z"))));
  auto at = [&](std::string_view key, Timestamp t) {
    auto r = key_revoked_at(dir(), key, t);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  };
  EXPECT_TRUE(at("k", effective));
  EXPECT_TRUE(at("k", ts("2031-01-01T00:00:00Z")));
  EXPECT_FALSE(at("k", ts("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(at("other", ts("2031-01-01T00:00:00Z")));
  EXPECT_FALSE(at("K", ts("2031-01-01T00:00:00Z")));
  // A text column may hold SQLite's own form; it is read as the instant it names.
  if (is_sqlite()) {
    exec("UPDATE federation_revocations SET effective_at = '2029-06-01 00:00:00' WHERE revoked_key_id = 'k'", "");
    EXPECT_TRUE(at("k", ts("2029-06-01T00:00:00Z")));
    EXPECT_FALSE(at("k", ts("2029-05-31T23:59:59.999999Z")));
  }
  // A U+0000 in the key id names no key: refused, never cut short.
  auto nul = key_revoked_at(dir(), std::string_view("k\0x", 3), effective);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().token(), "federation_invalid_argument");
}

TEST_P(RevocationProbeTest, SweepStopsBetweenRowsAndSkipsForeignRows) {
  const TestKeys local = TestKeys::make();
  const TestKeys peer = TestKeys::make();
  auto pq = keyring::MlDsa65SoftwareSigner::from_seed(crypto::Bytes(32, 3), "t");
  ASSERT_TRUE(pq.has_value());
  ASSERT_TRUE(dir().put_public_key(self_signed("local", local, false)));
  ASSERT_TRUE(dir().put_public_key(self_signed("peer", peer, false)));
  ASSERT_TRUE(dir().put_revocation(signed_revocation("local", "local", local, ts("2099-01-01T00:00:00Z"),
                                                     ts("2026-02-01T00:00:00Z"))));
  ASSERT_TRUE(dir().put_revocation(signed_revocation("peer", "peer", peer, ts("2099-01-01T00:00:00Z"),
                                                     ts("2026-02-02T00:00:00Z"))));
  engine::BackendDispatch b;
  b.kind = is_sqlite() ? engine::BackendKind::Sqlite : engine::BackendKind::Postgres;
  b.sqlite = sqlite_;
  b.postgres = postgres_;
  const LocalPqcIdentity identity{*pq, local.ed_pub()};
  // Only the local signer's rows are listed.
  auto listed = list_local_pending(b, SweepTable::Revocations, local.ed_pub(), 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // Stopped at once: the row is counted as scanned and left pending.
  auto stopped = sweep_hybrid_pending_rows(dir(), b, identity, 10, [] { return true; });
  EXPECT_EQ(stopped.revocations.scanned, 1u);
  EXPECT_EQ(stopped.revocations.signed_rows, 0u);
  auto pending = dir().list_hybrid_pending_revocations(10);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 2u);
  auto negative = dir().list_hybrid_pending_revocations(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().token(), "federation_invalid_argument");
}

TEST_P(RevocationProbeTest, CompletionsTogetherAnswerEachAsAlone) {
  const TestKeys local = TestKeys::make();
  ASSERT_TRUE(dir().put_public_key(self_signed("local", local, true)));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string child = "child-" + std::to_string(i);
    ASSERT_TRUE(dir().put_public_key(signed_record(child, TestKeys::make(), "local", local, false)));
    Revocation r = signed_revocation(child, "local", local, ts("2099-01-01T00:00:00Z"),
                                     Timestamp{1769904000 + i, 0});
    ids.push_back(r.revocation_id);
    ASSERT_TRUE(dir().put_revocation(std::move(r)));
  }
  // The third row is already complete before the call.
  ASSERT_TRUE(dir().attach_own_revocation_pqc(ids[2], "c2lnLTI=", local.pq_pub()));
  const std::string unknown = "0b6c6a52-4d4e-4b8f-9b1e-0000000000ff";
  const std::vector<OwnPqcCompletion> completions{
      {ids[0], "c2lnLTA="}, {unknown, "eA=="}, {"not-a-uuid", "eA=="}, {ids[2], "eA=="},
      {ids[1], "c2lnLTE="}, {ids[0], "eA=="}, {ids[1], std::string("a\0b", 3)}};
  auto answers = dir().attach_own_revocation_pqc_each(completions, local.pq_pub());
  ASSERT_EQ(answers.size(), completions.size());
  // (token, display) per completion; "" for stored.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"", ""},
      {"federation_invalid_argument", "invalid argument: federation_revocations row " + unknown + " does not exist"},
      {"federation_invalid_argument", "invalid argument: revocation_id uuid: not UUID text: not-a-uuid"},
      {"federation_conflict", "conflicts with existing row: federation_revocations row " + ids[2] + " is already PQC-complete"},
      {"", ""},
      // The same row twice in one call: its first completion wins.
      {"federation_conflict", "conflicts with existing row: federation_revocations row " + ids[0] + " was concurrently completed"},
      {"federation_invalid_argument", ""},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    if (expected[i].first.empty()) {
      EXPECT_TRUE(answers[i].has_value()) << answers[i].error().display();
      continue;
    }
    ASSERT_FALSE(answers[i].has_value());
    EXPECT_EQ(answers[i].error().token(), expected[i].first);
    if (!expected[i].second.empty()) {
      EXPECT_EQ(answers[i].error().display(), expected[i].second);
    }
  }
  // Stored as a single completion stores it: the signature, its instant, a row hash over both.
  for (int i = 0; i < 3; ++i) {
    auto rows = dir().revocations_for("child-" + std::to_string(i));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const Revocation& row = rows->front();
    EXPECT_EQ(row.scrub_signature_pqc, std::optional<std::string>("c2lnLT" + std::string(i == 0 ? "A=" : i == 1 ? "E=" : "I=")));
    ASSERT_TRUE(row.pqc_completed_at.has_value());
    Revocation unhashed = row;
    unhashed.dizoziz_row_hash.clear();
    auto hash = revocation_row_hash(unhashed);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(row.dizoziz_row_hash, *hash);
  }
  // Nothing to complete: nothing read, no answer.
  EXPECT_TRUE(dir().attach_own_revocation_pqc_each({}, local.pq_pub()).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RevocationProbeTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quarn::federation::testing

// The "revoked at T" probe and the post-quantum sweep's stop, on both backends.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>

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

// One world of signers and pending revocations, under key ids that start with `prefix`: the same
// cases built twice, once to complete in one call and once row by row.
struct CompletionWorld {
  std::vector<std::string> ids;  // the completions' revocation ids, in call order
  std::vector<std::string> signatures;
};

TEST_P(RevocationProbeTest, CompletionsTogetherMatchOneByOneOverCases) {
  const TestKeys local = TestKeys::make();
  const TestKeys stranger = TestKeys::make();
  // Keys that carry this engine's ML-DSA-65 key under another Ed25519 key.
  auto sharing_local_pq = [&] {
    TestKeys k = TestKeys::make();
    k.pq = local.pq;
    return k;
  };
  int serial = 0;
  auto revocation = [&](const std::string& revoked, const std::string& revoking, const TestKeys& keys,
                        Timestamp effective) {
    Revocation r;
    char id[40];
    std::snprintf(id, sizeof id, "5d1e7a30-2c4b-4e8a-9f10-%012d", ++serial);
    r.revocation_id = id;
    r.revoked_key_id = revoked;
    r.revoking_key_id = revoking;
    r.revoked_at = Timestamp{1769904000 + serial, 0};
    r.effective_at = effective;
    r.revocation_envelope = js(R"({"revoked_key_id":")" + revoked + R"(","note":"r\u00e9vocation"})");
    std::string bytes = *verify::jcs_canonicalize(r.revocation_envelope);
    r.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    r.scrub_signature_classical = crypto::base64_encode(keys.ed_sign(bytes));
    r.scrub_key_id = revoking;
    r.scrub_timestamp = r.revoked_at;
    return r;
  };
  const Timestamp later = ts("2099-01-01T00:00:00Z");
  auto build = [&](const std::string& p) {
    CompletionWorld w;
    // signer id -> its keys, whether it registers an ML-DSA-65 key
    struct Signer {
      std::string id;
      TestKeys keys;
      bool pq;
    };
    const std::vector<Signer> signers{{p + "local", local, true},
                                      {p + "l\u00f6kal-\u00fc", sharing_local_pq(), true},
                                      {p + "nopq", sharing_local_pq(), false},
                                      {p + "stranger", stranger, true},
                                      {p + "revoked", sharing_local_pq(), true},
                                      {p + "expired", sharing_local_pq(), true},
                                      {p + "bad", sharing_local_pq(), true}};
    for (const Signer& s : signers) {
      EXPECT_TRUE(dir().put_public_key(self_signed(s.id, s.keys, s.pq)));
      for (int i = 0; i < 2; ++i) {
        const std::string child = s.id + "-child-" + std::to_string(i);
        EXPECT_TRUE(dir().put_public_key(signed_record(child, TestKeys::make(), s.id, s.keys, false)));
        Revocation r = revocation(child, s.id, s.keys, later);
        w.ids.push_back(r.revocation_id);
        auto put = dir().put_revocation(std::move(r));
        EXPECT_TRUE(put.has_value()) << put.error().display();
      }
    }
    // "revoked" revokes itself, in effect already: its own revocation still completes, its others not.
    Revocation self = revocation(p + "revoked", p + "revoked", signers[4].keys, ts("2026-03-01T00:00:00Z"));
    w.ids.push_back(self.revocation_id);
    EXPECT_TRUE(dir().put_revocation(std::move(self)));
    // "bad" has a revocation of its own whose stored row no longer reads.
    Revocation broken = revocation(p + "bad", p + "bad", signers[6].keys, later);
    const std::string broken_id = broken.revocation_id;
    w.ids.push_back(broken_id);
    EXPECT_TRUE(dir().put_revocation(std::move(broken)));
    exec("UPDATE federation_revocations SET effective_at = 'garbage' WHERE revocation_id = '" + broken_id + "'",
         "UPDATE quarnvorn.federation_revocations SET effective_at = 'infinity' WHERE revocation_id = '" +
             broken_id + "'");
    // "expired" left its validity window after signing.
    exec("UPDATE federation_keys SET valid_until = '2026-06-01 00:00:00' WHERE key_id = '" + p + "expired'",
         "UPDATE quarnvorn.federation_keys SET valid_until = '2026-06-01T00:00:00Z' WHERE key_id = '" + p +
             "expired'");
    // The first local row is complete already; one id names no row, one is no UUID, one is written in
    // upper case; one signature holds U+0000.
    EXPECT_TRUE(dir().attach_own_revocation_pqc(w.ids[1], "ZG9uZQ==", local.pq_pub()));
    char unknown[40];
    std::snprintf(unknown, sizeof unknown, "5d1e7a30-2c4b-4e8a-9f10-%012d", 900000 + ++serial);
    w.ids.push_back(unknown);
    w.ids.push_back(p + "not-a-uuid");
    std::string upper = w.ids[2];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    w.ids[2] = "{" + upper + "}";
    for (std::size_t i = 0; i < w.ids.size(); ++i) w.signatures.push_back("c2ln" + std::to_string(i));
    w.signatures[3] = std::string("c2\0ln", 5);
    return w;
  };
  const CompletionWorld together = build("qa_");
  const CompletionWorld alone = build("qb_");
  ASSERT_EQ(together.ids.size(), alone.ids.size());
  std::vector<OwnPqcCompletion> completions;
  for (std::size_t i = 0; i < together.ids.size(); ++i) {
    completions.push_back({together.ids[i], together.signatures[i]});
  }
  auto answers = dir().attach_own_revocation_pqc_each(completions, local.pq_pub());
  ASSERT_EQ(answers.size(), completions.size());
  // An answer with the world's own names put back to the other's.
  auto outcome = [](const DirResult<void>& r, const std::string& id, const std::string& prefix) {
    if (r) return std::string("stored");
    std::string text = std::string(r.error().token()) + " | " + r.error().display();
    for (auto at = text.find(id); !id.empty() && at != std::string::npos; at = text.find(id)) {
      text.replace(at, id.size(), "<id>");
    }
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) text.replace(at, prefix.size(), "<p>");
    return text;
  };
  std::set<std::string> seen;
  for (std::size_t i = 0; i < alone.ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto one = dir().attach_own_revocation_pqc(alone.ids[i], alone.signatures[i], local.pq_pub());
    const std::string a = outcome(answers[i], together.ids[i], "qa_");
    EXPECT_EQ(a, outcome(one, alone.ids[i], "qb_"));
    seen.insert(a);
  }
  // The table reaches the outcomes it was built for: stored, already complete, no row, no UUID,
  // U+0000, no ML-DSA-65 key, another engine's key, revoked, out of window, an unreadable row.
  EXPECT_GE(seen.size(), 10u) << ::testing::PrintToString(seen);
  // What was stored matches too, row for row.
  const std::vector<std::string> names{"local", "l\u00f6kal-\u00fc", "nopq", "stranger", "revoked", "expired", "bad"};
  for (std::size_t s = 0; s < names.size(); ++s) {
    for (int c = 0; c < 2; ++c) {
      auto a = dir().revocations_for("qa_" + names[s] + "-child-" + std::to_string(c));
      auto b = dir().revocations_for("qb_" + names[s] + "-child-" + std::to_string(c));
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->size(), 1u);
      ASSERT_EQ(b->size(), 1u);
      EXPECT_EQ(a->front().scrub_signature_pqc.has_value(), b->front().scrub_signature_pqc.has_value());
      EXPECT_EQ(a->front().pqc_completed_at.has_value(), b->front().pqc_completed_at.has_value());
      if (a->front().scrub_signature_pqc) {
        Revocation unhashed = a->front();
        unhashed.dizoziz_row_hash.clear();
        EXPECT_EQ(a->front().dizoziz_row_hash, *revocation_row_hash(unhashed));
      }
    }
  }
}

TEST_P(RevocationProbeTest, SweepCompletesEveryChunkAndCountsEachRow) {
  const TestKeys local = TestKeys::make();
  auto pq = keyring::MlDsa65SoftwareSigner::from_seed(crypto::Bytes(32, 5), "t");
  ASSERT_TRUE(pq.has_value());
  // The local key registers the signer's ML-DSA-65 key under its own Ed25519 key.
  TestKeys with_signer = local;
  auto pq_public = (*pq)->public_key();
  ASSERT_TRUE(pq_public.has_value());
  ASSERT_TRUE(dir().put_public_key(self_signed("local", local, false)));
  exec("UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = '" + crypto::base64_encode(*pq_public) +
           "' WHERE key_id = 'local'",
       "UPDATE quarnvorn.federation_keys SET pubkey_ml_dsa_65_base64 = '" + crypto::base64_encode(*pq_public) +
           "' WHERE key_id = 'local'");
  // Two full chunks and a part, in listing order; one row's classical signature is another's.
  constexpr int kRows = 37;
  std::vector<Revocation> rows;
  for (int i = 0; i < kRows; ++i) {
    const std::string child = "child-" + std::to_string(i);
    ASSERT_TRUE(dir().put_public_key(signed_record(child, TestKeys::make(), "local", local, false)));
    Revocation r;
    char id[40];
    std::snprintf(id, sizeof id, "7a0c1e52-9b3d-4c61-8e2f-%012d", i);
    r.revocation_id = id;
    r.revoked_key_id = child;
    r.revoking_key_id = "local";
    r.revoked_at = Timestamp{1769904000 + i, 0};
    r.effective_at = ts("2099-01-01T00:00:00Z");
    r.revocation_envelope = js(R"({"revoked_key_id":")" + child + R"(","n":)" + std::to_string(i) + "}");
    std::string bytes = *verify::jcs_canonicalize(r.revocation_envelope);
    r.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    r.scrub_signature_classical = crypto::base64_encode(local.ed_sign(bytes));
    r.scrub_key_id = "local";
    r.scrub_timestamp = r.revoked_at;
    rows.push_back(r);
    ASSERT_TRUE(dir().put_revocation(std::move(r)));
  }
  const int wrong = 20;
  exec("UPDATE federation_revocations SET scrub_signature_classical = '" + rows[3].scrub_signature_classical +
           "' WHERE revocation_id = '" + rows[wrong].revocation_id + "'",
       "UPDATE quarnvorn.federation_revocations SET scrub_signature_classical = '" +
           rows[3].scrub_signature_classical + "' WHERE revocation_id = '" + rows[wrong].revocation_id + "'");
  engine::BackendDispatch b;
  b.kind = is_sqlite() ? engine::BackendKind::Sqlite : engine::BackendKind::Postgres;
  b.sqlite = sqlite_;
  b.postgres = postgres_;
  auto report = sweep_hybrid_pending_rows(dir(), b, LocalPqcIdentity{*pq, local.ed_pub()}, 100);
  EXPECT_EQ(report.revocations.scanned, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(report.revocations.signed_rows, static_cast<std::uint64_t>(kRows - 1));
  EXPECT_EQ(report.revocations.failed, 1u);
  // Each row holds the signature over its own message, as a single completion would write it.
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    auto stored = dir().revocations_for(rows[i].revoked_key_id);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    const Revocation& row = stored->front();
    if (i == wrong) {
      EXPECT_FALSE(row.scrub_signature_pqc.has_value());
      EXPECT_FALSE(row.pqc_completed_at.has_value());
      continue;
    }
    auto message = local_completion_message(local.ed_pub(), rows[i].revocation_envelope,
                                            rows[i].scrub_signature_classical);
    ASSERT_TRUE(message.has_value());
    auto expected = sign_completion_message(**pq, *message);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(row.scrub_signature_pqc, std::optional<std::string>(*expected));
    ASSERT_TRUE(row.pqc_completed_at.has_value());
    Revocation unhashed = row;
    unhashed.dizoziz_row_hash.clear();
    EXPECT_EQ(row.dizoziz_row_hash, *revocation_row_hash(unhashed));
  }
  // A second sweep finds only the row it could not sign.
  auto again = sweep_hybrid_pending_rows(dir(), b, LocalPqcIdentity{*pq, local.ed_pub()}, 100);
  EXPECT_EQ(again.revocations.scanned, 1u);
  EXPECT_EQ(again.revocations.signed_rows, 0u);
  EXPECT_EQ(again.revocations.failed, 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, RevocationProbeTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quarn::federation::testing

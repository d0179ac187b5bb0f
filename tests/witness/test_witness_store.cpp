// The witness corpus and the key-directory reads, on both backends.
#include <gtest/gtest.h>

#include "../store/postgres/pg_test_env.hpp"
#include "../support/backend_fixture.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "witness/store.hpp"

namespace quarn::witness {
namespace {

using verify::WitnessRoot;

struct Producer {
  crypto::Bytes ed_seed = crypto::Bytes(32, 7);
  crypto::MlDsa65KeyPair pq = *crypto::mldsa65_keypair_from_seed(crypto::Bytes(32, 9));
  std::string ed_pub = crypto::base64_encode(*crypto::ed25519_public_from_seed(ed_seed));
  std::string pq_pub = crypto::base64_encode(pq.public_key);
  std::pair<std::string, std::string> sign(std::string_view msg) const {
    auto ed = *crypto::ed25519_sign(ed_seed, crypto::as_bytes(msg));
    crypto::Bytes bound(msg.begin(), msg.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return {crypto::base64_encode(ed), crypto::base64_encode(*crypto::mldsa65_sign(pq.secret_key, bound))};
  }
};

const Producer& producer() {
  static const Producer p;
  return p;
}

WitnessRoot filled(std::uint8_t b) {
  WitnessRoot r{};
  r.fill(b);
  return r;
}

WholenessWitness witness(std::string peer, std::uint64_t epoch, std::uint64_t observed, std::uint8_t root = 1) {
  WholenessWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed;
  w.merkle_root = filled(root);
  w.leaf_count = 2;
  w.claim_namespaces = {"zeta", "alpha", "zeta"};
  return w;
}

class WitnessStoreTest : public quarn::testing::BackendTest {
 protected:
  Result<void, FederationError> put(const WholenessWitness& w, std::optional<std::vector<std::string>> leaves = {}) {
    const auto [ed, pq] = producer().sign(verify::wholeness_witness_preimage(w));
    WitnessSignatures s{ed, pq, "pqc-key", producer().ed_pub, producer().pq_pub, std::move(leaves)};
    return engine::with_store<Store>(backend_, [&](auto& st) { return st.put_wholeness_witness(w, s); });
  }
  void put_ok(const WholenessWitness& w) {
    auto r = put(w);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<WholenessWitnessRow> list(std::string_view peer) {
    auto r = engine::with_store<Store>(backend_, [&](auto& st) { return st.list_wholeness_witnesses_for_peer(peer); });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<WholenessWitnessRow>{};
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(std::string_view peer) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : list(peer)) out.emplace_back(r.observed_at_unix_ms, r.epoch_id);
    return out;
  }

  std::int64_t count(const std::string& sqlite_sql, const std::string& pg_sql) {
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      auto n = lease->query_one(sqlite_sql, [](store::SqliteRow& r) { return r.i64(0); });
      EXPECT_TRUE(n);
      return n ? *n : -1;
    }
    auto c = backend_.postgres->checkout_with_retry();
    auto row = (*c)->query_one(pg_sql);
    EXPECT_TRUE(row);
    auto n = row->i64(0);
    return n ? *n : -1;
  }
  std::int64_t hard_cases() {
    return count("SELECT COUNT(*) FROM hard_case_events", "SELECT COUNT(*) FROM quarnvorn.hard_case_events");
  }

  // A key row; valid_until an RFC 3339 text or empty for none.
  void insert_key(const std::string& key_id, const std::string& ed_pub, const std::string& pq_pub,
                  const std::string& valid_until) {
    auto q = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    const std::string cols =
        " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
        key_id + "', " + q(ed_pub) + ", " + q(pq_pub) + ", 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', " +
        q(valid_until) + ", '{}', ";
    exec("INSERT INTO federation_keys" + cols + "x'00', 'sig', '" + key_id + "', '2025-01-01T00:00:00Z', 'h')",
         "INSERT INTO quarnvorn.federation_keys" + cols + "'\\x00', 'sig', '" + key_id +
             "', '2025-01-01T00:00:00Z', 'h')");
  }

};

INSTANTIATE_TEST_SUITE_P(Backends, WitnessStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(WitnessStoreTest, PutTwiceLeavesOneRowWithTheWitnessValues) {
  auto w = witness("p", 3, 1000);
  put_ok(w);
  put_ok(w);
  auto rows = list("p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer_id, "p");
  EXPECT_EQ(rows[0].epoch_id, 3u);
  EXPECT_EQ(rows[0].observed_at_unix_ms, 1000u);
  EXPECT_EQ(rows[0].claim_namespaces, (std::vector<std::string>{"zeta", "alpha", "zeta"}));
  EXPECT_EQ(rows[0].merkle_root, crypto::hex_encode(filled(1)));
  EXPECT_EQ(rows[0].leaf_count, 2u);
  EXPECT_EQ(rows[0].witness_version, 1);
  EXPECT_EQ(rows[0].pqc_key_id, "pqc-key");
  EXPECT_EQ(rows[0].signature, producer().sign(verify::wholeness_witness_preimage(w)).first);
}

TEST_P(WitnessStoreTest, AnotherRootForTheSameObservationIsAConflictAndAHardCase) {
  put_ok(witness("p", 3, 1000, 1));
  auto r = put(witness("p", 3, 1000, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "federation_conflict");
  auto rows = list("p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].merkle_root, crypto::hex_encode(filled(1)));
  EXPECT_EQ(hard_cases(), 1);
  const std::string id = "witness_equivocation:p:3:" + crypto::hex_encode(filled(1)) + ":" + crypto::hex_encode(filled(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM hard_case_events WHERE event_id = '" + id + "'",
                  "SELECT COUNT(*) FROM quarnvorn.hard_case_events WHERE event_id = '" + id + "'"),
            1);
  // Finding it again records nothing new.
  EXPECT_FALSE(put(witness("p", 3, 1000, 2)));
  EXPECT_EQ(hard_cases(), 1);
}

TEST_P(WitnessStoreTest, RetentionKeepsTheEightNewest) {
  for (std::uint64_t i = 1; i <= 9; ++i) put_ok(witness("p", i, 1000 + i));
  auto k = keys("p");
  ASSERT_EQ(k.size(), 8u);
  EXPECT_EQ(k.front(), (std::pair<std::uint64_t, std::uint64_t>{1009, 9}));
  EXPECT_EQ(k.back(), (std::pair<std::uint64_t, std::uint64_t>{1002, 2}));
  // Older than all eight: accepted, and gone again at once.
  put_ok(witness("p", 50, 10));
  EXPECT_EQ(keys("p"), k);
}

TEST_P(WitnessStoreTest, PruneBreaksTiesOnObservationByEpoch) {
  for (std::uint64_t i = 1; i <= 7; ++i) put_ok(witness("p", 100 + i, 2000 + i));
  put_ok(witness("p", 5, 1000));
  put_ok(witness("p", 4, 1000));
  auto k = keys("p");
  ASSERT_EQ(k.size(), 8u);
  EXPECT_EQ(k.back(), (std::pair<std::uint64_t, std::uint64_t>{1000, 5}));
}

TEST_P(WitnessStoreTest, OtherPeersAreNeverPruned) {
  put_ok(witness("q", 1, 1));
  for (std::uint64_t i = 1; i <= 9; ++i) put_ok(witness("p", i, 1000 + i));
  EXPECT_EQ(list("q").size(), 1u);
}

TEST_P(WitnessStoreTest, UnknownPeer) {
  EXPECT_TRUE(list("nobody").empty());
  auto e = engine::with_store<Store>(backend_, [](auto& st) { return st.last_witness_epoch_for_peer("nobody"); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
}

TEST_P(WitnessStoreTest, LastEpochIsTheGreatest) {
  put_ok(witness("p", 7, 1));
  put_ok(witness("p", 3, 2));
  auto e = engine::with_store<Store>(backend_, [](auto& st) { return st.last_witness_epoch_for_peer("p"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, std::optional<std::uint64_t>(7));
}

TEST_P(WitnessStoreTest, LastEpochReportsADatabaseFailure) {
  exec("DROP TABLE wholeness_witness_corpus", "DROP TABLE quarnvorn.wholeness_witness_corpus");
  auto e = engine::with_store<Store>(backend_, [](auto& st) { return st.last_witness_epoch_for_peer("p"); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().token(), "federation_backend");
  EXPECT_TRUE(e.error().display().starts_with("backend: last_witness_epoch_for_peer: "));
}

TEST_P(WitnessStoreTest, ValuesBeyondI64AreRefusedAlike) {
  auto r = put(witness("p", std::uint64_t{1} << 63, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "federation_invalid_argument");
  EXPECT_NE(r.error().display().find("witness epoch_id exceeds i64"), std::string::npos);
  r = put(witness("p", 1, std::uint64_t{1} << 63));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("witness observed_at_unix_ms exceeds i64"), std::string::npos);
  EXPECT_TRUE(list("p").empty());
}

TEST_P(WitnessStoreTest, TextWithNulIsRefusedAlike) {
  auto r = put(witness(std::string("p\0x", 3), 1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "federation_invalid_argument");
  EXPECT_TRUE(list("p").empty());
}

TEST_P(WitnessStoreTest, GateFailureWritesNothing) {
  auto w = witness("p", 1, 1);
  w.witness_version = 2;
  auto r = put(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_unsupported_version");
  EXPECT_EQ(r.error().display(),
            "wholeness witness admission rejected: unsupported wholeness witness_version 2 (this build supports 1)");
  auto leaves = put(witness("p", 1, 1), std::vector<std::string>{"a"});
  ASSERT_FALSE(leaves);
  EXPECT_EQ(leaves.error().token(), "witness_admit_root_mismatch");
  EXPECT_TRUE(list("p").empty());
}

TEST_P(WitnessStoreTest, DetectEquivocationRecordsOneHardCasePerPair) {
  put_ok(witness("p", 5, 1000, 1));
  auto other = witness("p", 5, 2000, 2);
  other.claim_namespaces = {"alpha", "zeta"};
  put_ok(other);
  put_ok(witness("p", 6, 3000, 9));
  const json::Timestamp now{1'800'000'000, 0};
  auto v = engine::with_store<Store>(backend_, [&](auto& st) { return st.detect_witness_equivocation("p", now); });
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->kind, WitnessVerdict::Kind::Equivocation);
  ASSERT_EQ(v->equivocations.size(), 1u);
  EXPECT_EQ(hard_cases(), 1);
  ASSERT_TRUE(engine::with_store<Store>(backend_, [&](auto& st) { return st.detect_witness_equivocation("p", now); }));
  EXPECT_EQ(hard_cases(), 1);
  auto calm =
      engine::with_store<Store>(backend_, [&](auto& st) { return st.detect_witness_equivocation("nobody", now); });
  ASSERT_TRUE(calm);
  EXPECT_EQ(calm->kind, WitnessVerdict::Kind::Consistent);
}

TEST_P(WitnessStoreTest, KeyLookupReadsTheWholeRow) {
  insert_key("k1", producer().ed_pub, producer().pq_pub, "");
  auto found = engine::with_store<Store>(backend_, [](auto& st) { return st.lookup_public_key("k1"); });
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->key_id, "k1");
  EXPECT_EQ((*found)->pubkey_ed25519_base64, producer().ed_pub);
  EXPECT_EQ((*found)->pubkey_ml_dsa_65_base64, producer().pq_pub);
  auto none = engine::with_store<Store>(backend_, [](auto& st) { return st.lookup_public_key("k2"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(WitnessStoreTest, DirectoryVerificationWithStoredKeys) {
  insert_key("live", producer().ed_pub, producer().pq_pub, "2999-01-01T00:00:00Z");
  insert_key("expired", producer().ed_pub, producer().pq_pub, "2020-01-01T00:00:00Z");
  insert_key("revoked", producer().ed_pub, producer().pq_pub, "2999-01-01T00:00:00Z");
  const std::string revocation =
      " (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES "
      "('00000000-0000-4000-8000-000000000001', 'revoked', 'revoked', '2025-01-01T00:00:00Z', "
      "'2025-01-01T00:00:00Z', '{}', ";
  exec("INSERT INTO federation_revocations" + revocation + "x'00', 'sig', 'revoked', '2025-01-01T00:00:00Z', 'h')",
       "INSERT INTO quarnvorn.federation_revocations" + revocation +
           "'\\x00', 'sig', 'revoked', '2025-01-01T00:00:00Z', 'h')");
  // Only keys in force at the call vouch for a signature: expired and revoked ones read as unknown.
  const auto lookup = ingest::current_key_lookup(backend_);
  const auto [ed, pq] = producer().sign("message");
  const json::Timestamp now{1'800'000'000, 0};
  auto ok = verify::verify_hybrid_via_directory(lookup, crypto::as_bytes(std::string_view("message")), "live", ed, pq,
                                                verify::PolicyStrict{}, std::nullopt, now);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->text(), "hybrid_verified");
  for (const std::string& id :
       {std::string("expired"), std::string("revoked"), std::string("absent"), std::string("live\0x", 6)}) {
    auto r = verify::verify_hybrid_via_directory(lookup, crypto::as_bytes(std::string_view("message")), id, ed, pq,
                                                 verify::PolicyStrict{}, std::nullopt, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "crypto: verify_unknown_key") << id;
  }
}

}  // namespace
}  // namespace quarn::witness

namespace quarn::witness {
namespace {

TEST_P(WitnessStoreTest, FailedKeyReadsAreNamedAndNeverReadAsNoKey) {
  exec("ALTER TABLE federation_keys RENAME TO federation_keys_gone",
       "ALTER TABLE quarnvorn.federation_keys RENAME TO federation_keys_gone");
  const json::Timestamp now{1'800'000'000, 0};
  auto r = verify::verify_hybrid_via_directory(ingest::current_key_lookup(backend_), {}, "k", "a", std::nullopt,
                                               verify::PolicyStrict{}, std::nullopt, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_hybrid_crypto");
  EXPECT_TRUE(r.error().display().starts_with("crypto: federation directory lookup: backend: lookup_public_key: "))
      << r.error().display();
}

// A stored time SQLite cannot read fails the lookup (it never reads as "no key" or as now);
// PostgreSQL keeps instants, so there the rewritten row simply reads.
TEST_P(WitnessStoreTest, RewrittenKeyRowFailsOrReadsButNeverVanishes) {
  insert_key("k1", producer().ed_pub, "", "");
  exec("UPDATE federation_keys SET valid_from = 'garbage'",
       "UPDATE quarnvorn.federation_keys SET registration_envelope = '{\"a\":1}'");
  auto s = engine::with_store<Store>(backend_, [](auto& st) { return st.lookup_public_key("k1"); });
  if (sqlite()) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().display().starts_with("backend: lookup_public_key: ")) << s.error().display();
  } else {
    EXPECT_TRUE(s) << s.error().display();
  }
}

}  // namespace
}  // namespace quarn::witness

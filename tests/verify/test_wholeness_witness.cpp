// Wholeness witnesses: the signed preimage, the library admission, the gate, the comparison and
// the hard case of an equivocation.
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/wholeness_witness.hpp"

namespace quarn::verify {
namespace {

using errors::WitnessAdmitError;

// A root with one repeated byte, for tests in which roots need only differ or have a known order.
WitnessRoot filled(std::uint8_t b) {
  WitnessRoot r{};
  r.fill(b);
  return r;
}

std::string b64(crypto::ByteView b) { return crypto::base64_encode(b); }

// A producer with both halves of a hybrid key.
struct Producer {
  // Both seeds are fixed, so the keys are the same on each run. The constructor derives the two
  // key pairs from them.
  crypto::Bytes ed_seed = crypto::Bytes(32, 7);
  crypto::Ed25519PublicKey ed_pub{};
  crypto::MlDsa65KeyPair pq;
  Producer() {
    ed_pub = *crypto::ed25519_public_from_seed(ed_seed);
    pq = *crypto::mldsa65_keypair_from_seed(crypto::Bytes(32, 9));
  }
  struct Sigs {
    std::string ed;
    std::string pq;
  };
  // The order matters: the Ed25519 signature is made first over the preimage, and the ML-DSA-65
  // signature then covers the preimage followed by those 64 bytes. This ties the two halves
  // together, so that one cannot be exchanged without the other. With bind_classical false the
  // second half covers the preimage alone, which the gate must refuse.
  Sigs sign(const WholenessWitness& w, bool bind_classical = true) const {
    const std::string pre = wholeness_witness_preimage(w);
    auto ed = *crypto::ed25519_sign(ed_seed, crypto::as_bytes(pre));
    crypto::Bytes msg(pre.begin(), pre.end());
    if (bind_classical) msg.insert(msg.end(), ed.begin(), ed.end());
    auto pqs = *crypto::mldsa65_sign(pq.secret_key, msg);
    return {b64(ed), b64(pqs)};
  }
  std::string ed_pub_b64() const { return b64(ed_pub); }
  std::string pq_pub_b64() const { return b64(pq.public_key); }
};

// Built once on first use and then shared, so the key pairs are not generated anew for each test.
// It is const, so no test can disturb another through it.
const Producer& producer() {
  static const Producer p;
  return p;
}

// Root and leaf count are taken from the same list and agree; tests that need a contradiction
// change one of them afterwards.
WholenessWitness sample(std::vector<std::string> leaves = {"l1", "l2", "l3"}) {
  WholenessWitness w;
  w.peer_id = "peer-1";
  w.epoch_id = 5;
  w.merkle_root = wholeness_merkle_root(leaves);
  w.leaf_count = static_cast<std::uint32_t>(leaves.size());
  w.claim_namespaces = {"health.records", "Finance"};
  w.observed_at_unix_ms = 1'700'000'000'000;
  return w;
}

// Signs the witness as it is passed in, so changes made beforehand are covered by valid
// signatures. A refusal then comes from the content and not from the signatures. The encoded keys
// and signatures are kept in locals so that they outlive the call.
Result<WholenessWitnessRow, WitnessAdmitError> gate(const WholenessWitness& w,
                                                    std::optional<std::vector<std::string>> leaves = std::nullopt) {
  auto s = producer().sign(w);
  const auto ed = producer().ed_pub_b64();
  const auto pq = producer().pq_pub_b64();
  return verify_wholeness_witness_signature(w, s.ed, s.pq, "pqc-1", ed, pq, leaves);
}

// The 90 bytes are a 16-byte prefix, 4 + 2 for the length and text of the peer, 8 for the epoch,
// 32 for the root, 4 for the leaf count, 4 for the number of claims, twice 4 + 1 for the claims, 8
// for the time and 2 for the version.
TEST(WholenessWitness, PreimageMatchesTheDocumentedNinetyBytes) {
  WholenessWitness w;
  w.peer_id = "p1";
  w.epoch_id = 7;
  w.merkle_root = filled(0xab);
  w.leaf_count = 3;
  w.claim_namespaces = {"b", "a"};
  w.observed_at_unix_ms = 1000;
  w.witness_version = 1;
  const std::string pre = wholeness_witness_preimage(w);
  ASSERT_EQ(pre.size(), 90u);
  // Integers stand high byte first: the time 1000 is 0x3e8. The claims were given as b, a and
  // appear sorted, 61 before 62, each after its length.
  std::string expected_hex = "57572d505245494d4147452d76310000" "00000002" "7031" "0000000000000007";
  for (int i = 0; i < 32; ++i) expected_hex += "ab";
  expected_hex += "00000003" "00000002" "0000000161" "0000000162" "00000000000003e8" "0001";
  EXPECT_EQ(crypto::hex_encode(crypto::as_bytes(pre)), expected_hex);
}

// Order makes no difference to what is signed, but repetition does: the claims a, a are written
// with a count of 2.
TEST(WholenessWitness, PreimageSortsClaimsButKeepsDuplicates) {
  auto w = sample();
  w.claim_namespaces = {"b", "a"};
  auto v = w;
  v.claim_namespaces = {"a", "b"};
  EXPECT_EQ(wholeness_witness_preimage(w), wholeness_witness_preimage(v));
  w.claim_namespaces = {"a", "a"};
  v.claim_namespaces = {"a"};
  EXPECT_NE(wholeness_witness_preimage(w), wholeness_witness_preimage(v));
}

// No leaves give the hash of a fixed text, and a single leaf gives its plain SHA-256 without a
// prefix. Leaves are sorted first, so the order in which they are passed does not change the root.
TEST(WholenessWitness, MerkleRootRules) {
  const auto empty = crypto::sha256(crypto::as_bytes(std::string_view("WW-v1-empty")));
  EXPECT_EQ(wholeness_merkle_root({}), empty);
  const auto one = crypto::sha256(crypto::as_bytes(std::string_view("x")));
  EXPECT_EQ(wholeness_merkle_root({"x"}), one);
  EXPECT_EQ(wholeness_merkle_root({"b", "a", "c"}), wholeness_merkle_root({"c", "a", "b"}));
  // Three leaves: the odd last node is paired with itself.
  auto h = [](std::string_view s) { return crypto::sha256(crypto::as_bytes(s)); };
  auto pair = [](const WitnessRoot& l, const WitnessRoot& r) {
    crypto::Bytes b(l.begin(), l.end());
    b.insert(b.end(), r.begin(), r.end());
    return crypto::sha256(b);
  };
  // Two levels by hand: a with b and c with itself, then both results together. A lone node is
  // hashed with its own copy here, unlike in the transparency log, where it moves up unchanged.
  EXPECT_EQ(wholeness_merkle_root({"a", "b", "c"}), pair(pair(h("a"), h("b")), pair(h("c"), h("c"))));
}

// The row keeps the root as lower-case hex, the claims in the order they were given and not
// sorted, and both signatures as the text that was passed in.
TEST(WholenessWitness, GateAdmitsAGenuineWitnessIntoARow) {
  auto w = sample();
  auto s = producer().sign(w);
  auto row = verify_wholeness_witness_signature(w, s.ed, s.pq, "pqc-1", producer().ed_pub_b64(),
                                                producer().pq_pub_b64(), std::nullopt);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->peer_id, "peer-1");
  EXPECT_EQ(row->epoch_id, 5u);
  EXPECT_EQ(row->merkle_root, crypto::hex_encode(w.merkle_root));
  EXPECT_EQ(row->claim_namespaces, w.claim_namespaces);
  EXPECT_EQ(row->signature, s.ed);
  EXPECT_EQ(row->signature_ml_dsa_65, s.pq);
  EXPECT_EQ(row->pqc_key_id, "pqc-1");
  EXPECT_EQ(row->witness_version, 1);
}

// The signature and key are unusable and the post-quantum half is missing, yet the version is what
// gets reported.
TEST(WholenessWitness, VersionIsCheckedBeforeEverythingElse) {
  auto w = sample();
  w.witness_version = 2;
  auto r = verify_wholeness_witness_signature(w, "x", std::nullopt, "k", "y", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_unsupported_version");
  EXPECT_EQ(r.error().display(), "unsupported wholeness witness_version 2 (this build supports 1)");
}

TEST(WholenessWitness, MissingOrEmptyPostQuantumHalfIsHybridRequired) {
  auto w = sample();
  auto s = producer().sign(w);
  // The partner "a" is no usable key or signature. That it is not reported shows that presence of
  // both post-quantum parts is tested before they are decoded. An empty text counts as missing.
  for (auto [sig, key] : std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>>{
           {std::nullopt, "a"}, {"", "a"}, {"a", std::nullopt}, {"a", ""}}) {
    auto r = verify_wholeness_witness_signature(w, s.ed, sig, "k", producer().ed_pub_b64(), key, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().token(), "witness_admit_hybrid_required");
  }
}

TEST(WholenessWitness, MalformedKeysAndSignaturesInOrder) {
  auto w = sample();
  auto s = producer().sign(w);
  // Both keys are unreadable here and the Ed25519 key is named, so it is decoded first. The calls
  // below break one input at a time.
  auto r = verify_wholeness_witness_signature(w, s.ed, s.pq, "k", "!!", "!!", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_malformed_key");
  EXPECT_TRUE(r.error().display().starts_with("wholeness witness malformed producer key: ed25519 pubkey: "));
  r = verify_wholeness_witness_signature(w, s.ed, s.pq, "k", producer().ed_pub_b64(), "abc", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("wholeness witness malformed producer key: ml_dsa_65 pubkey: "));
  r = verify_wholeness_witness_signature(w, "A", s.pq, "k", producer().ed_pub_b64(), producer().pq_pub_b64(),
                                         std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("wholeness witness malformed signature: ed25519 sig: "));
  r = verify_wholeness_witness_signature(w, s.ed, "A", "k", producer().ed_pub_b64(), producer().pq_pub_b64(),
                                         std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("wholeness witness malformed signature: ml_dsa_65 sig: "));
}

TEST(WholenessWitness, NamespaceRuleComesBeforeSignatures) {
  // An empty list is refused. "Health.SelfCare" and "myself" show that case is ignored and that a
  // match inside a word is enough.
  for (auto claims : std::vector<std::vector<std::string>>{{}, {"Health.SelfCare"}, {"myself"}, {"anonymous_feed"}}) {
    auto w = sample();
    w.claim_namespaces = claims;
    // "AAAA" decodes to three bytes and could not verify, so the namespace error shows which check
    // comes first.
    auto r = verify_wholeness_witness_signature(w, "AAAA", "AAAA", "k", producer().ed_pub_b64(),
                                                producer().pq_pub_b64(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().token(), "witness_admit_namespace_invalid");
  }
  auto w = sample();
  // "shelf" does not contain the sequence "self" and is admitted.
  w.claim_namespaces = {"shelf"};
  EXPECT_TRUE(gate(w));
}

// A key or signature of the wrong length is still good Base64, so decoding lets it through and the
// hybrid verification refuses it, with a different message from that for unreadable text.
TEST(WholenessWitness, LengthsAreJudgedByTheLibrary) {
  auto w = sample();
  auto s = producer().sign(w);
  const std::string long_key = b64(crypto::Bytes(33, 1));
  auto r = verify_wholeness_witness_signature(w, s.ed, s.pq, "k", long_key, producer().pq_pub_b64(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wholeness witness hybrid verify failed: malformed key or signature");
  r = verify_wholeness_witness_signature(w, b64(crypto::Bytes(63, 1)), s.pq, "k", producer().ed_pub_b64(),
                                         producer().pq_pub_b64(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wholeness witness hybrid verify failed: classical signature invalid");
  // ML-DSA-65 over the preimage alone, without the classical signature appended.
  auto unbound = producer().sign(w, false);
  r = verify_wholeness_witness_signature(w, unbound.ed, unbound.pq, "k", producer().ed_pub_b64(),
                                         producer().pq_pub_b64(), std::nullopt);
  ASSERT_FALSE(r);
  // The Ed25519 half is valid on its own. The failure of the second half is reported as a missing
  // hybrid and not as a malformed signature.
  EXPECT_EQ(r.error().token(), "witness_admit_hybrid_required");
}

TEST(WholenessWitness, DisclosedLeavesMustGiveTheSignedRootAndCount) {
  auto w = sample({"l1", "l2", "l3"});
  // The leaves may be disclosed in another order, as the root is computed over the sorted list.
  EXPECT_TRUE(gate(w, std::vector<std::string>{"l3", "l1", "l2"}));
  auto r = gate(w, std::vector<std::string>{"l1", "l2", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_root_mismatch");
  // Same root from other leaves cannot happen, but a count that differs is refused before the root.
  auto dup = sample({"l1", "l2", "l3"});
  // The count is changed before signing, so the signatures hold and the root agrees. What remains
  // wrong is 4 signed against 3 disclosed.
  dup.leaf_count = 4;
  r = gate(dup, std::vector<std::string>{"l1", "l2", "l3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_root_mismatch");
  // An empty disclosure proves the root of no leaves only.
  auto none = sample({});
  // An empty list is a disclosure and is checked, unlike nullopt, which means that no leaves were
  // disclosed.
  EXPECT_TRUE(gate(none, std::vector<std::string>{}));
  auto some = sample({"a"});
  // The count of 0 now agrees with the empty disclosure, so the refusal has to come from comparing
  // the roots.
  some.leaf_count = 0;
  r = gate(some, std::vector<std::string>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "witness_admit_root_mismatch");
}

// Two witnesses of one peer contradict each other when epoch and claims agree but the roots
// differ. Claims are compared as a set: x, y equals y, x, x.
TEST(WholenessWitness, ClassificationOfAPeersWitnesses) {
  auto w1 = sample();
  w1.claim_namespaces = {"x", "y"};
  w1.merkle_root = filled(2);
  auto w2 = w1;
  w2.claim_namespaces = {"y", "x", "x"};
  w2.merkle_root = filled(1);
  auto v = classify_wholeness_witnesses({w1, w2});
  ASSERT_EQ(v.kind, WitnessVerdict::Kind::Equivocation);
  ASSERT_EQ(v.equivocations.size(), 1u);
  // The smaller root comes first although w1, which holds the larger one, was passed first. The
  // result thus does not depend on the order of arrival.
  EXPECT_EQ(v.equivocations[0].root_a, filled(1));
  EXPECT_EQ(v.equivocations[0].root_b, filled(2));
  EXPECT_EQ(v.equivocations[0].claim_namespaces, (std::vector<std::string>{"x", "y"}));

  auto w3 = w1;
  w3.merkle_root = filled(3);
  // Three different roots give two entries and not one for each of the three possible pairs.
  EXPECT_EQ(classify_wholeness_witnesses({w1, w2, w3}).equivocations.size(), 2u);
  // The same witness seen twice is no contradiction.
  EXPECT_EQ(classify_wholeness_witnesses({w1, w1}).kind, WitnessVerdict::Kind::Consistent);
  auto other_epoch = w2;
  other_epoch.epoch_id = 6;
  // Different roots in different epochs are a divergence, not an equivocation.
  EXPECT_EQ(classify_wholeness_witnesses({w1, other_epoch}).kind, WitnessVerdict::Kind::Divergent);
  EXPECT_EQ(classify_wholeness_witnesses({w1}).kind, WitnessVerdict::Kind::Consistent);
  EXPECT_EQ(classify_wholeness_witnesses({}).kind, WitnessVerdict::Kind::Consistent);
}

// Stored roots are turned back from hex before comparing, and upper-case digits are accepted: 64
// times 'A' becomes 32 bytes of 0xaa.
TEST(WholenessWitness, RowsBackToRecords) {
  WholenessWitnessRow a{"p", 5, 1, {"x"}, std::string(64, 'A'), 1, 1, "s", "q", "k"};
  WholenessWitnessRow b = a;
  b.merkle_root = std::string(64, 'b');
  auto v = witness_rows_to_records({a, b});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, WitnessVerdict::Kind::Equivocation);
  EXPECT_EQ(v->equivocations[0].root_a, filled(0xaa));
  // One digit short of 32 bytes. A single unreadable root fails the whole call, even though the
  // other row is good.
  b.merkle_root = std::string(63, 'b');
  auto bad = witness_rows_to_records({a, b});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().token(), "witness_admit_malformed_root");
}

TEST(WholenessWitness, HardCaseOfAnEquivocation) {
  WitnessEquivocation e{"p", 5, {"a", "b"}, filled(1), filled(2)};
  const auto t = json::Timestamp{1'700'000'000, 123'456'789};
  auto h = witness_equivocation_hard_case(e, t);
  // The id is made of peer, epoch and both roots, without the time. The same equivocation found
  // again gets the same id, which relies on the roots having a fixed order.
  EXPECT_EQ(h.event_id, "witness_equivocation:p:5:" + crypto::hex_encode(filled(1)) + ":" + crypto::hex_encode(filled(2)));
  EXPECT_EQ(h.kind, "witness_equivocation");
  EXPECT_EQ(h.target_key_id, "p");
  EXPECT_FALSE(h.subject_key_id);
  // The detail lists its keys in sorted order and the roots in hex.
  EXPECT_EQ(json::to_text(h.detail), "{\"claim_namespaces\":[\"a\",\"b\"],\"epoch_id\":5,\"peer_id\":\"p\",\"root_a\":\"" +
                                         crypto::hex_encode(filled(1)) + "\",\"root_b\":\"" +
                                         crypto::hex_encode(filled(2)) + "\"}");
  // The time is cut to whole microseconds: 123456789 nanoseconds become 123456000.
  EXPECT_EQ(h.emitted_at, (json::Timestamp{1'700'000'000, 123'456'000}));
}

}  // namespace
}  // namespace quarn::verify

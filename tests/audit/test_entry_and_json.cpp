// The audit entry's byte forms (the worked example pinned byte for byte), its readers, the
// signature check, and the three renderings of a signed tree head.
#include <gtest/gtest.h>

#include "audit/entry.hpp"
#include "audit/errors.hpp"
#include "audit/proofs.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::audit {
namespace {

// A first entry with fixed values, its prev_hash being 32 zero bytes. entry_hash and signature
// stay empty, and each test fills in what it needs.
AuditEntry genesis() {
  AuditEntry e;
  e.entry_id = "e1";
  e.sequence_number = 1;
  e.tenant_id = "t";
  e.actor_id = "a";
  e.action_type = "system_event";
  e.subject_kind = "trace";
  e.subject_id = "tr";
  e.payload = *json::parse(R"({"n":1})");
  e.prev_hash.bytes.assign(32, 0);
  e.recorded_at = json::Timestamp{1741064767, 500000000};  // 2025-03-04T05:06:07.5Z
  return e;
}

// The text that gets hashed: keys in sorted order, no whitespace, entry_hash present but empty,
// and signature left out entirely. The 32 zero bytes of prev_hash become 44 base64 characters, the
// last one padding.
constexpr const char* kPreimage =
    R"({"action_type":"system_event","actor_id":"a","entry_hash":"","entry_id":"e1","payload":{"n":1},)"
    R"("prev_hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","recorded_at":"2025-03-04T05:06:07.500Z",)"
    R"("sequence_number":1,"subject_id":"tr","subject_kind":"trace","tenant_id":"t"})";

TEST(AuditEntryBytes, WorkedExampleGivesThePinnedPreimageHashAndSigningBytes) {
  AuditEntry e = genesis();
  e.signature = "anything";  // never part of the bytes
  EXPECT_EQ(*audit_entry_hash_preimage(e), kPreimage);
  // The expected hash is taken from the pinned text and not from the entry, so a change in the
  // canonical form cannot alter both sides at once.
  const auto digest = crypto::sha256(crypto::as_bytes(std::string_view(kPreimage)));
  const std::vector<std::uint8_t> hash(digest.begin(), digest.end());
  EXPECT_EQ(*compute_entry_hash(e), hash);
  e.entry_hash.bytes = hash;
  std::string signing = kPreimage;
  // The signing bytes differ from the hashed ones only in the filled entry_hash. The searched text
  // starts with 14 characters up to and including the opening quote of the value, so the hash is
  // inserted between the two quotes.
  signing.replace(signing.find(R"("entry_hash":"")") + 14, 0, crypto::base64_encode(hash));
  EXPECT_EQ(*audit_entry_canonical_bytes(e), signing);
  // The hash ignores what the entry carries in entry_hash and signature.
  e.signature = "other";
  EXPECT_EQ(*compute_entry_hash(e), hash);
}

TEST(AuditEntryBytes, SignatureCheck) {
  const crypto::Bytes seed(32, 5);
  AuditEntry e = genesis();
  // The actor id is the base64 of the public key that checks the signature. The order of these
  // steps matters: the hash covers actor_id, and the signed bytes contain the hash, so each must
  // be set before the next is computed.
  e.actor_id = crypto::base64_encode(*crypto::ed25519_public_from_seed(seed));
  e.entry_hash.bytes = *compute_entry_hash(e);
  const std::string signing = *audit_entry_canonical_bytes(e);
  e.signature = crypto::base64_encode(*crypto::ed25519_sign(seed, crypto::as_bytes(signing)));
  EXPECT_TRUE(verify_entry_signature(e));

  // "both empty" fixes the order of the checks, with the signature before the actor. "tampered"
  // leaves the stored hash alone and still fails, as the signed bytes are rebuilt from the entry's
  // current fields.
  struct Case {
    const char* name;
    void (*mutate)(AuditEntry&);
    const char* display;
  } cases[] = {
      {"no signature", [](AuditEntry& x) { x.signature.clear(); }, "signature: signature missing"},
      {"no actor", [](AuditEntry& x) { x.actor_id.clear(); }, "invalid argument: actor_id missing"},
      {"both empty",
       [](AuditEntry& x) {
         x.actor_id.clear();
         x.signature.clear();
       },
       "signature: signature missing"},
      {"tampered", [](AuditEntry& x) { x.subject_id = "other"; }, "signature: crypto: ed25519 signature mismatch"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that each case starts from the validly signed entry.
    AuditEntry x = e;
    c.mutate(x);
    auto r = verify_entry_signature(x);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(AuditEntryJson, ReadersRoundTripAndRefuse) {
  AuditEntry e = genesis();
  e.entry_hash.bytes.assign(32, 7);
  e.signature = "s";
  const std::string text = serialize_audit_entry(e);
  auto back = audit_entry_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
  AuditLeaf leaf{e, 7};
  const auto bytes = serialize_audit_leaf(leaf);
  const std::string leaf_text(bytes.begin(), bytes.end());
  EXPECT_EQ(leaf_text, R"({"entry":)" + text + R"(,"chain_event_id":7})");
  EXPECT_EQ(*read_audit_leaf(leaf_text), leaf);
  // A leaf is also read from an array that holds its two fields in order, though it is written as
  // an object.
  EXPECT_EQ(*read_audit_leaf(R"([)" + text + R"(,7])"), leaf);

  // The number in the integer case is one above the largest signed 64-bit value.
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {R"({"chain_event_id":7})", "missing field `entry`"},
      {R"({"entry":)" + text + R"(,"chain_event_id":7,"chain_event_id":8})", "duplicate field `chain_event_id`"},
      {R"({"entry":)" + text + R"(,"chain_event_id":9223372036854775808})", "invalid value: integer"},
      {R"({"entry":)" + text + R"(,"chain_event_id":7} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = read_audit_leaf(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().rfind(c.starts, 0), 0u) << r.error().message();
  }
  std::string bad_b64 = text;
  // The first "AAAA" is the start of the prev_hash value. A hyphen is not in the standard base64
  // alphabet, and its character code 45 at offset 0 is what the message names.
  bad_b64.replace(bad_b64.find("AAAA"), 1, "-");
  auto r = audit_entry_from_json(bad_b64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Invalid symbol 45, offset 0.", 0), 0u) << r.error().message();
}

// Four spellings are accepted: hyphenated, 32 bare hex digits, in braces, and with the urn prefix.
// All are written back in lower case with hyphens.
TEST(Uuid, AcceptedFormsAndDescriptions) {
  const std::string canonical = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  for (const std::string& form :
       {canonical, std::string("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto id = parse_uuid(form);
    ASSERT_TRUE(id) << form << ": " << id.error();
    EXPECT_EQ(uuid_text(*id), canonical);
  }
  EXPECT_EQ(parse_uuid("").error(), "invalid length: found 0");
  // Positions count from zero, so 35 is the last of the 36 characters.
  EXPECT_EQ(parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz").error(), "invalid character: found `z` at 35");
  // Dropping the first hyphen and adding a digit at the end keeps the length at 36, so the fault
  // reported is the number of groups and not the length.
  EXPECT_EQ(parse_uuid("0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0a").error(), "invalid group count: expected 5, found 4");
  // The first hyphen sits one place early, giving groups of 7 and 5 digits. The length and group
  // count are still right, and the groups are numbered from 0.
  EXPECT_EQ(parse_uuid("0f1e2d3-c4b5a-6978-8796-a5b4c3d2e1f0").error(),
            "invalid group length in group 0: expected 8, found 7");
  EXPECT_EQ(parse_entry_id("x").error().display(), "invalid argument: entry_id parse: invalid length: found 1");
}

// Gives the JSON form of a hash of n zero bytes, which is an array of numbers: 3 gives [0,0,0].
std::string zeros(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// A head for the rendering tests only, with one-byte keys and signatures that could not verify.
// The root hash and the pqc public key are not set, so they render as zeros and as an empty array.
merkle::SignedTreeHead small_head() {
  merkle::SignedTreeHead h;
  h.log_id = "tenant:t";
  h.tree_size = 1;
  h.timestamp = json::Timestamp{1767225600, 250000000};
  h.signature.crypto_kind = verify::kCryptoKindQrn1;
  h.signature.classical.algorithm = verify::ClassicalAlgorithm::Ed25519;
  h.signature.classical.public_key = {1};
  h.signature.classical.signature = {2};
  h.signature.pqc.algorithm = verify::PqcAlgorithm::MlDsa65;
  h.signature.pqc.signature = {3};
  h.signature.mode = verify::SignatureMode::ClassicalOnly;
  return h;
}

TEST(HeadRenderings, DeclarationOrderSortedBundleAndNestedText) {
  const auto head = small_head();
  const std::string z = zeros(32);
  // Here fields keep their declared order, with signature before public_key. In the bundle below
  // the same head has its keys sorted at every level.
  const std::string declared =
      R"({"log_id":"tenant:t","tree_size":1,"root_hash":)" + z +
      R"(,"timestamp":"2026-01-01T00:00:00.250Z","signature":{"crypto_kind":[81,82,78,49],)"
      R"("classical":{"algorithm":"Ed25519","signature":[2],"public_key":[1]},)"
      R"("pqc":{"algorithm":"MlDsa65","signature":[3],"public_key":[]},"mode":"ClassicalOnly"},"witness_signatures":[]})";
  EXPECT_EQ(verify::serialize_signed_tree_head(head), declared);

  TrustGrantInclusionProof bundle;
  bundle.sth = head;
  bundle.merkle_proof.entry_index = 0;
  // Each sibling is a pair of a flag and a hash, rendered as a two-element array.
  bundle.merkle_proof.siblings.push_back({true, {}});
  bundle.leaf_canonical_bytes = {'a', 'b', 'c'};
  std::string out;
  json::write_value(out, inclusion_proof_to_value(bundle));
  EXPECT_EQ(out, R"({"leaf_canonical_bytes":"YWJj","merkle_proof":{"entry_index":0,"leaf_hash":)" + z + R"(,"root":)" +
                     z + R"(,"siblings":[[true,)" + z + R"(]]},"sth":{"log_id":"tenant:t","root_hash":)" + z +
                     R"(,"signature":{"classical":{"algorithm":"Ed25519","public_key":[1],"signature":[2]},)"
                     R"("crypto_kind":[81,82,78,49],"mode":"ClassicalOnly",)"
                     R"("pqc":{"algorithm":"MlDsa65","public_key":[],"signature":[3]}},)"
                     R"("timestamp":"2026-01-01T00:00:00.250Z","tree_size":1,"witness_signatures":[]}})");

  AuditChainProof chain;
  // The quote in the trace id checks that the text is escaped on output.
  chain.trace_id = "tr\"1";
  // Fractions of a second are written in groups of three digits, as many as needed: 1500000 ns
  // gives .001500 and 1 ns gives .000000001. This entry has no previous hash, so its prev_hash key
  // is left out.
  chain.entries.push_back({1, "t", "system_event", json::Timestamp{1767323045, 1500000}, "ab", std::nullopt});
  chain.entries.push_back({2, "t", "system_event", json::Timestamp{1767323045, 1}, "cd", "ab"});
  chain.head_signature = declared;
  std::string nested;
  // The head's JSON is carried as a string inside the proof, so its quotes appear escaped and a
  // reader has to parse it a second time.
  json::write_string(nested, declared);
  EXPECT_EQ(audit_chain_proof_to_json(chain),
            R"({"trace_id":"tr\"1","entries":[{"sequence_number":1,"tenant_id":"t","action_type":"system_event",)"
            R"("timestamp":"2026-01-02T03:04:05.001500Z","row_hash":"ab"},{"sequence_number":2,"tenant_id":"t",)"
            R"("action_type":"system_event","timestamp":"2026-01-02T03:04:05.000000001Z","row_hash":"cd",)"
            R"("prev_hash":"ab"}],"head_signature":)" +
                nested + "}");
  // Without entries the array is still written, empty, while an unset head_signature drops its
  // key.
  chain.entries.clear();
  chain.head_signature.reset();
  EXPECT_EQ(audit_chain_proof_to_json(chain), R"({"trace_id":"tr\"1","entries":[]})");
}

}  // namespace
}  // namespace quarn::audit

// The local identity's operations: hardware-custodied keys, the adapter, the choice of signer by key
// id, the engine-level hybrid signature and the derived key id.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"
#include "quarn/verify/hybrid.hpp"
#include "signing/adapter.hpp"
#include "signing/engine_signing.hpp"

namespace quarn::signing {
namespace {

// Exercises LocalSigner with a software seed and with a key held by a fake key store, then the
// code that chooses and wraps it. A hybrid signature is made in two steps: the classical key signs
// the message, then the post-quantum key signs the message followed by that classical signature.
// Fixed seeds make both halves repeatable, which lets the tests compare signatures byte for byte.
// FakeSigner is held by shared pointer, so a test changes its public fields after a LocalSigner
// was built on it and sees the next call answer differently.
crypto::SecretBytes seed_of(std::uint8_t b) { return crypto::SecretBytes(32, b); }

std::shared_ptr<keyring::PqcSigner> pqc_signer() {
  auto s = keyring::MlDsa65SoftwareSigner::from_seed(crypto::SecretBytes(32, 0x42), "node-pq");
  EXPECT_TRUE(s);
  return *s;
}

// The public key is derived before the seed is moved into the signer. with_pqc sets the
// post-quantum key id and its signer together, so this helper gives both or neither.
std::shared_ptr<const LocalSigner> software(bool with_pqc, std::string key_id = "node") {
  auto seed = seed_of(7);
  auto pub = crypto::ed25519_public_from_seed(seed);
  EXPECT_TRUE(pub);
  return std::make_shared<LocalSigner>(std::move(key_id), std::move(seed), crypto::Bytes(pub->begin(), pub->end()),
                                       with_pqc ? std::optional<std::string>("node-pq") : std::nullopt,
                                       with_pqc ? pqc_signer() : nullptr);
}

// A key-store signer that answers whatever it is told to.
class FakeSigner final : public keyring::HardwareSigner {
 public:
  crypto::Bytes pub = crypto::Bytes(32, 9);
  std::size_t sig_len = 64;
  // A set error is answered before sig_len is looked at, so it wins over a wrong length.
  std::optional<keyring::KeyringError> fail_sign;
  std::optional<keyring::KeyringError> fail_pub;
  // Capitals, a space and punctuation give the derived key id something to normalise: this alias
  // becomes "my-node".
  std::string alias = "My Node!";

  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<crypto::Bytes> public_key() const override {
    if (fail_pub) return fail(*fail_pub);
    return pub;
  }
  keyring::KeyringResult<crypto::Bytes> sign(crypto::ByteView) const override {
    if (fail_sign) return fail(*fail_sign);
    return crypto::Bytes(sig_len, 1);
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return fail(keyring::KeyringError::operation_not_supported("x"));
  }
  keyring::KeyringResult<void> generate_key() override { return {}; }
  keyring::KeyringResult<bool> key_exists() const override { return true; }
  keyring::KeyringResult<void> delete_key() override { return {}; }
  // The view points into alias, so one taken earlier must not be used after a test assigns a new
  // alias.
  std::string_view key_alias() const override { return alias; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::storage::InMemory{}; }
};

TEST(LocalSigner, HybridVerifiesWithTheVerifierAndIsDeterministic) {
  auto s = software(true);
  // With the empty message the post-quantum half covers the 64 classical signature bytes alone.
  for (std::string msg : {std::string(), std::string("hello")}) {
    auto a = engine_sign_hybrid(s, crypto::as_bytes(msg));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_TRUE(verify::hybrid_signature_verify(verify::kCryptoKindQrn1, crypto::as_bytes(msg), *a));
    auto b = engine_sign_hybrid(s, crypto::as_bytes(msg));
    ASSERT_TRUE(b);
    EXPECT_EQ(a->classical.signature, b->classical.signature);
    EXPECT_EQ(a->pqc.signature, b->pqc.signature);
    // 1952 and 3309 bytes are the fixed public key and signature sizes of ML-DSA-65.
    EXPECT_EQ(a->pqc.public_key.size(), 1952u);
    EXPECT_EQ(a->pqc.signature.size(), 3309u);
    // The post-quantum half covers exactly message || classical signature.
    crypto::Bytes bound(msg.begin(), msg.end());
    bound.insert(bound.end(), a->classical.signature.begin(), a->classical.signature.end());
    // Signing the joined bytes directly can be compared for equality because this signer gives the
    // same signature for the same input.
    auto direct = s->sign_pqc(bound);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, a->pqc.signature);
  }
}

TEST(LocalSigner, EngineSignHybridWithoutIdentities) {
  auto none = engine_sign_hybrid(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Engine has no LocalSigner \xE2\x80\x94 sign_hybrid requires construction via with_signer / "
            "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner from "
            "PyEngine::keyring_signer().");
  auto no_pqc = engine_sign_hybrid(software(false), {});
  ASSERT_FALSE(no_pqc);
  EXPECT_EQ(no_pqc.error().display(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
}

TEST(LocalSigner, HardwareCustodiedKey) {
  auto hw = std::make_shared<FakeSigner>();
  auto s = LocalSigner::hardware_custodied("node", hw, std::string("node-pq"), pqc_signer());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->is_hardware_custodied());
  EXPECT_EQ((*s)->public_key(), hw->pub);
  // The fake could answer at once, yet the call is refused: what counts is that the key is held in
  // hardware, not whether its signer is ready.
  auto sync = (*s)->sign_ed25519(crypto::as_bytes("m"));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().display(),
            "classical (Ed25519) sign: synchronous sign_ed25519 is unavailable for a hardware-custodied classical "
            "key (its HardwareSigner::sign is async); use sign_hybrid");
  // The fake's 64 equal bytes are no real signature for its key, and the call still succeeds. What
  // is checked here is the length, as the 65-byte case below shows.
  EXPECT_TRUE((*s)->sign_hybrid(crypto::as_bytes("m")));
  hw->sig_len = 65;
  auto wrong = (*s)->sign_hybrid(crypto::as_bytes("m"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "classical (Ed25519) sign: hardware signer returned 65 bytes, expected 64 (Ed25519)");
  // sig_len is still 65 at this point; the signer's own error comes first and is carried inside
  // the classical sign error.
  hw->fail_sign = keyring::KeyringError::signing_failed("tpm gone");
  auto failed = (*s)->classical_sign(crypto::as_bytes("m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "classical (Ed25519) sign: Signing failed: tpm gone");

  // The key length is checked while the signer is being built, so 31 bytes yield no LocalSigner at
  // all.
  auto short_key = std::make_shared<FakeSigner>();
  short_key->pub = crypto::Bytes(31, 1);
  EXPECT_FALSE(LocalSigner::hardware_custodied("node", short_key, std::nullopt, nullptr));
}

TEST(LocalSigner, NoPqcMeansNoClassicalUse) {
  auto hw = std::make_shared<FakeSigner>();
  // Works as a tripwire. If the hardware key were used before the post-quantum half was found
  // missing, this text would appear in the error instead of the configuration message.
  hw->fail_sign = keyring::KeyringError::signing_failed("must not be called");
  auto s = LocalSigner::hardware_custodied("node", hw, std::nullopt, nullptr);
  ASSERT_TRUE(s);
  auto r = (*s)->sign_hybrid({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  // Having no post-quantum key is a successful answer holding an empty optional, so callers must
  // test both layers.
  auto pk = (*s)->pqc_public_key_b64();
  ASSERT_TRUE(pk);
  EXPECT_FALSE(*pk);
}

TEST(LocalSignerAdapter, SignsAndRefusesKeyManagement) {
  auto s = software(false);
  LocalSignerAdapter a(s);
  EXPECT_EQ(a.algorithm(), keyring::ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(a.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(a.key_alias(), "node");
  EXPECT_TRUE(std::holds_alternative<keyring::storage::InMemory>(a.storage_descriptor()));
  EXPECT_EQ(*a.public_key(), s->public_key());
  // Ed25519 signatures are deterministic, so equal bytes show that the adapter signs with the
  // wrapped signer's key.
  EXPECT_EQ(*a.sign(crypto::as_bytes("x")), *s->sign_ed25519(crypto::as_bytes("x")));
  EXPECT_EQ(a.delete_key().error().display(),
            "Operation not supported: delete_key (not supported by the local-signer adapter)");
  EXPECT_EQ(a.generate_key().error().display(),
            "Operation not supported: generate_key (not supported by the local-signer adapter)");
  EXPECT_EQ(a.key_exists().error().display(),
            "Operation not supported: key_exists (not supported by the local-signer adapter)");
  EXPECT_EQ(a.attestation().error().display(),
            "Operation not supported: attestation (not supported by the local-signer adapter)");
  EXPECT_EQ(a.fetch_attestation().error().display(),
            "Operation not supported: attestation (not supported by the local-signer adapter)");

  auto hw = std::make_shared<FakeSigner>();
  hw->sig_len = 65;
  auto custodied = LocalSigner::hardware_custodied("node", hw, std::nullopt, nullptr);
  ASSERT_TRUE(custodied);
  LocalSignerAdapter b(*custodied);
  // The error is about the length, not about the synchronous call being unavailable, so the
  // adapter does reach a hardware-held key. The local signer's text is wrapped in the key store's
  // "Signing failed" error.
  EXPECT_EQ(b.sign({}).error().display(),
            "Signing failed: local-signer adapter: classical (Ed25519) sign: hardware signer returned 65 bytes, "
            "expected 64 (Ed25519)");
}

TEST(SignerForKeyId, ExactKeyIdOnly) {
  auto local = software(false, "Node");
  std::shared_ptr<keyring::HardwareSigner> engine_signer = std::make_shared<FakeSigner>();
  auto chosen = signer_for_key_id(local, engine_signer, "Node");
  ASSERT_NE(std::dynamic_pointer_cast<LocalSignerAdapter>(chosen), nullptr);
  // The key id is compared exactly: another letter case or a trailing space falls back to the
  // engine's signer, returned as the same pointer and not wrapped.
  EXPECT_EQ(signer_for_key_id(local, engine_signer, "node"), engine_signer);
  EXPECT_EQ(signer_for_key_id(local, engine_signer, "Node "), engine_signer);
  EXPECT_EQ(signer_for_key_id(nullptr, engine_signer, "Node"), engine_signer);
}

TEST(LocalDerivedKeyId, SlugAndCode) {
  FakeSigner hw;
  auto id = local_derived_key_id(hw);
  ASSERT_TRUE(id);
  // Eight characters of "my-node-" and ten of code make 18.
  ASSERT_EQ(id->size(), std::string("my-node-").size() + 10);
  EXPECT_TRUE(id->starts_with("my-node-"));
  // The code: the first ten characters of the lower-cased unpadded Base32 of SHA-256(key).
  auto digest = crypto::sha256(hw.pub);
  // Each Base32 character carries 5 bits, so the ten kept characters stand for the first 50 bits
  // of the digest.
  std::string code = crypto::base32_encode(digest, false).substr(0, 10);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*id, "my-node-" + code);
  // Nothing of this alias survives normalising, so "id" takes the place of the empty slug while
  // the code, taken from the key, stays the same.
  hw.alias = "!!! ---";
  EXPECT_EQ(*local_derived_key_id(hw), "id-" + code);
  hw.fail_pub = keyring::KeyringError::hardware_error("gone");
  auto failed = local_derived_key_id(hw);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "classical (Ed25519) sign: local_derived_key_id: hardware public_key read failed: Hardware security "
            "error: gone");
}

TEST(EngineSigning, OverAnEngineHandle) {
  auto shared = std::make_shared<engine::EngineShared>();
  shared->signer = std::make_shared<FakeSigner>();
  engine::Engine bare(shared, 1, "k");
  // 29 bytes are 26 of plain text plus the three UTF-8 bytes of the dash, so the cut does not
  // split that character.
  EXPECT_EQ(sign_hybrid(bare, {}).error().display().substr(0, 29), "Engine has no LocalSigner \xE2\x80\x94");
  EXPECT_EQ(signer_for_key_id(bare, "node"), shared->signer);
  // The engine handle holds the same shared state, so a local signer set after the handle was made
  // is seen by the next call.
  shared->local_signer = software(true);
  auto sig = sign_hybrid(bare, crypto::as_bytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify::hybrid_signature_verify(verify::kCryptoKindQrn1, crypto::as_bytes("m"), *sig));
  EXPECT_NE(std::dynamic_pointer_cast<LocalSignerAdapter>(signer_for_key_id(bare, "node")), nullptr);
}

}  // namespace
}  // namespace quarn::signing

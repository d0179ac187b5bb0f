/*
 * Loads signing identities from seed files in a temporary directory and checks what they sign. An
 * identity has an Ed25519 key and, if configured, an ML-DSA-65 key; a hybrid signature needs both.
 * Without the second key hybrid signing is refused, and with no settings at all loading succeeds
 * with a null pointer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "signing/local_signer.hpp"

namespace quarn::signing {
namespace {

namespace fs = std::filesystem;

// Fills the file with 32 copies of one byte, so the keys are the same on each run. The temporary
// stream closes at the end of its statement, so the seed is written out before the path is
// returned.
std::string write_seed(const fs::path& dir, const char* name, char byte) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << std::string(32, byte);
  return p.string();
}

class LocalSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-signer.XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so the template has to be a writable
    // array.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LocalSignerTest, HybridSignatureBindsBothHalves) {
  auto loaded = load_local_identity({"lk", write_seed(dir_, "ed", 1), "lpk", write_seed(dir_, "pq", 2)});
  ASSERT_TRUE(loaded);
  const auto& signer = **loaded;
  for (std::string message : {std::string(), std::string("payload")}) {
    SCOPED_TRACE(message);
    crypto::ByteView m(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto sig = signer.sign_hybrid(m);
    ASSERT_TRUE(sig);
    EXPECT_EQ(std::string(sig->crypto_kind.begin(), sig->crypto_kind.end()), "QRN1");
    EXPECT_EQ(sig->mode, keyring::SignatureMode::HybridRequired);
    EXPECT_EQ(sig->classical.public_key, signer.public_key());
    EXPECT_TRUE(*crypto::verify_ed25519(sig->classical.public_key, m, sig->classical.signature));
    // The ML-DSA-65 half covers the message followed by the Ed25519 signature.
    crypto::Bytes bound(m.begin(), m.end());
    bound.insert(bound.end(), sig->classical.signature.begin(), sig->classical.signature.end());
    EXPECT_TRUE(*crypto::verify_ml_dsa_65(sig->pqc.public_key, bound, sig->pqc.signature));
    // The message alone must fail, or the ML-DSA half would still verify after being split from
    // its Ed25519 partner.
    EXPECT_FALSE(*crypto::verify_ml_dsa_65(sig->pqc.public_key, m, sig->pqc.signature));
    // Deterministic halves make the whole signature repeatable.
    EXPECT_EQ(*signer.sign_hybrid(m), *sig);
  }
}

TEST_F(LocalSignerTest, WithoutPqcTheHybridIsRefusedFirst) {
  auto loaded = load_local_identity({"lk", write_seed(dir_, "ed", 1), std::nullopt, std::nullopt});
  ASSERT_TRUE(loaded);
  auto sig = (*loaded)->sign_hybrid({});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().display(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  EXPECT_EQ((*loaded)->pqc_public_key_b64().value(), std::nullopt);
}

TEST_F(LocalSignerTest, NoArgumentsMeansNoIdentity) {
  auto loaded = load_local_identity({});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, nullptr);
}

}  // namespace
}  // namespace quarn::signing

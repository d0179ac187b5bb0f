/*
 * Fixes the wording and the kind of the errors built by the CryptoError factories, one table row
 * to a factory. Each row is built while the table is initialised, and a single loop then compares
 * the stored kind, the stored message and the formatted text. Other tests compare whole messages,
 * so a changed prefix here shows up there as well.
 */
#include <gtest/gtest.h>

#include "quarn/crypto/error.hpp"

using namespace quarn::crypto;

namespace {

TEST(CryptoError, DisplayTexts) {
  struct Case {
    CryptoError error;
    CryptoErrorKind kind;
    const char* text;
  } cases[] = {
      {CryptoError::signature_verification_failed(), CryptoErrorKind::SignatureVerificationFailed,
       "Signature verification failed"},
      {CryptoError::invalid_signature("x"), CryptoErrorKind::InvalidSignature, "Invalid signature: x"},
      {CryptoError::invalid_public_key("x"), CryptoErrorKind::InvalidPublicKey, "Invalid public key: x"},
      {CryptoError::invalid_private_key("x"), CryptoErrorKind::InvalidPrivateKey, "Invalid private key: x"},
      {CryptoError::classical_verification_failed("Ed25519"), CryptoErrorKind::ClassicalVerificationFailed,
       "Classical signature verification failed: Ed25519"},
      {CryptoError::pqc_verification_failed("MlDsa65"), CryptoErrorKind::PqcVerificationFailed,
       "PQC signature verification failed: MlDsa65"},
      {CryptoError::crypto_kind_mismatch("a", "b"), CryptoErrorKind::CryptoKindMismatch,
       "Crypto kind mismatch: expected a, got b"},
      {CryptoError::key_generation("x"), CryptoErrorKind::KeyGeneration, "Key generation failed: x"},
      {CryptoError::signing("x"), CryptoErrorKind::Signing, "Signing failed: x"},
      {CryptoError::aead("decrypt", "y"), CryptoErrorKind::Aead, "AES-256-GCM decrypt failed: y"},
      {CryptoError::rng_health("x"), CryptoErrorKind::RngHealth, "RNG health-check failed: x"},
      {CryptoError::random_source("x"), CryptoErrorKind::RandomSource, "Random source failed: x"},
      {CryptoError::key_derivation("pbkdf2_hmac_sha256: iters must be > 0"), CryptoErrorKind::KeyDerivation,
       "pbkdf2_hmac_sha256: iters must be > 0"},
      {CryptoError::key_agreement("x"), CryptoErrorKind::KeyAgreement, "Key agreement failed: x"},
      {CryptoError::encapsulation("x"), CryptoErrorKind::Encapsulation, "Encapsulation failed: x"},
      {CryptoError::decapsulation("x"), CryptoErrorKind::Decapsulation, "Decapsulation failed: x"},
      {CryptoError::invalid_input("x"), CryptoErrorKind::InvalidInput, "Invalid input: x"},
      {CryptoError::backend("x"), CryptoErrorKind::Backend, "Crypto backend error: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, c.text);
    // The formatter has to return the stored message unchanged, with no second prefix. The name
    // check below catches a kind that falls through to the "unknown" fallback.
    EXPECT_EQ(fmt_crypto_error(c.error), c.text);
    EXPECT_NE(crypto_error_kind_name(c.kind), "unknown");
  }
}

}  // namespace

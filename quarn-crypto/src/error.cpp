/*
 * Builds the CryptoError values that the crypto code returns on failure, and maps each error kind
 * to a fixed text name. A factory function takes the detail from its caller, formats a readable
 * message from it and passes both through make() with the matching kind. The detail stays free of
 * the message's prefix, so code can read the bare cause while people read the full sentence.
 * Nothing here throws an error or keeps state; hkdf_sha256_expand, for example, wraps the returned
 * value in quarn::fail.
 */
#include "quarn/crypto/error.hpp"

#include "text.hpp"
#include <utility>

namespace quarn::crypto {

// The returned views point at string literals, so they stay valid for the whole run and need no
// copy. The switch has no default case, which lets a compiler with switch warnings point out a
// newly added kind that has no name here.
std::string_view crypto_error_kind_name(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::SignatureVerificationFailed: return "signature_verification_failed";
    case CryptoErrorKind::InvalidSignature: return "invalid_signature";
    case CryptoErrorKind::InvalidPublicKey: return "invalid_public_key";
    case CryptoErrorKind::InvalidPrivateKey: return "invalid_private_key";
    case CryptoErrorKind::ClassicalVerificationFailed: return "classical_verification_failed";
    case CryptoErrorKind::PqcVerificationFailed: return "pqc_verification_failed";
    case CryptoErrorKind::CryptoKindMismatch: return "crypto_kind_mismatch";
    case CryptoErrorKind::KeyGeneration: return "key_generation";
    case CryptoErrorKind::Signing: return "signing";
    case CryptoErrorKind::Aead: return "aead";
    case CryptoErrorKind::RngHealth: return "rng_health";
    case CryptoErrorKind::RandomSource: return "random_source";
    case CryptoErrorKind::KeyDerivation: return "key_derivation";
    case CryptoErrorKind::KeyAgreement: return "key_agreement";
    case CryptoErrorKind::Encapsulation: return "encapsulation";
    case CryptoErrorKind::Decapsulation: return "decapsulation";
    case CryptoErrorKind::InvalidInput: return "invalid_input";
    case CryptoErrorKind::Backend: return "backend";
  }
  // Reached only when kind holds a value outside the cases above, such as one cast from an
  // integer.
  return "unknown";
}

namespace {
// Both strings are taken by value and moved on. They share a type, so swapping detail and message
// would still compile: detail comes first.
CryptoError make(CryptoErrorKind kind, std::string detail, std::string message) {
  return CryptoError{kind, std::move(detail), std::move(message)};
}
}  // namespace

CryptoError CryptoError::signature_verification_failed() {
  // There is no cause to report, so the detail is empty and the message carries no suffix.
  return make(CryptoErrorKind::SignatureVerificationFailed, {}, "Signature verification failed");
}
CryptoError CryptoError::invalid_signature(std::string d) {
  // The message has to be formatted before the return statement moves d away. With d = "bad
  // length" the error holds the detail "bad length" and the message "Invalid signature: bad
  // length". The factories below that format d rely on the same order.
  auto m = text::fmt("Invalid signature: {}", d);
  return make(CryptoErrorKind::InvalidSignature, std::move(d), std::move(m));
}
CryptoError CryptoError::invalid_public_key(std::string d) {
  auto m = text::fmt("Invalid public key: {}", d);
  return make(CryptoErrorKind::InvalidPublicKey, std::move(d), std::move(m));
}
CryptoError CryptoError::invalid_private_key(std::string d) {
  auto m = text::fmt("Invalid private key: {}", d);
  return make(CryptoErrorKind::InvalidPrivateKey, std::move(d), std::move(m));
}
CryptoError CryptoError::classical_verification_failed(std::string d) {
  auto m = text::fmt("Classical signature verification failed: {}", d);
  return make(CryptoErrorKind::ClassicalVerificationFailed, std::move(d), std::move(m));
}
CryptoError CryptoError::pqc_verification_failed(std::string d) {
  auto m = text::fmt("PQC signature verification failed: {}", d);
  return make(CryptoErrorKind::PqcVerificationFailed, std::move(d), std::move(m));
}
CryptoError CryptoError::crypto_kind_mismatch(std::string_view expected, std::string_view got) {
  // Here the detail itself is composed: expected "A" and got "B" give "expected A, got B", and the
  // message then puts its prefix in front of that.
  auto d = text::fmt("expected {}, got {}", expected, got);
  auto m = text::fmt("Crypto kind mismatch: {}", d);
  return make(CryptoErrorKind::CryptoKindMismatch, std::move(d), std::move(m));
}
CryptoError CryptoError::key_generation(std::string d) {
  auto m = text::fmt("Key generation failed: {}", d);
  return make(CryptoErrorKind::KeyGeneration, std::move(d), std::move(m));
}
CryptoError CryptoError::signing(std::string d) {
  auto m = text::fmt("Signing failed: {}", d);
  return make(CryptoErrorKind::Signing, std::move(d), std::move(m));
}
CryptoError CryptoError::aead(std::string_view operation, std::string d) {
  // The operation appears only in the message. With operation "open" and d "tag mismatch" the
  // message reads "AES-256-GCM open failed: tag mismatch", while the detail keeps just "tag
  // mismatch".
  auto m = text::fmt("AES-256-GCM {} failed: {}", operation, d);
  return make(CryptoErrorKind::Aead, std::move(d), std::move(m));
}
CryptoError CryptoError::rng_health(std::string d) {
  auto m = text::fmt("RNG health-check failed: {}", d);
  return make(CryptoErrorKind::RngHealth, std::move(d), std::move(m));
}
CryptoError CryptoError::random_source(std::string d) {
  auto m = text::fmt("Random source failed: {}", d);
  return make(CryptoErrorKind::RandomSource, std::move(d), std::move(m));
}
CryptoError CryptoError::key_derivation(std::string d) {
  // No prefix is added, so detail and message are equal and the caller must pass a complete
  // sentence, as pbkdf2_hmac_sha256 does with "pbkdf2_hmac_sha256: iters must be > 0". The copy is
  // needed because d is moved separately.
  auto m = d;
  return make(CryptoErrorKind::KeyDerivation, std::move(d), std::move(m));
}
CryptoError CryptoError::key_agreement(std::string d) {
  auto m = text::fmt("Key agreement failed: {}", d);
  return make(CryptoErrorKind::KeyAgreement, std::move(d), std::move(m));
}
CryptoError CryptoError::encapsulation(std::string d) {
  auto m = text::fmt("Encapsulation failed: {}", d);
  return make(CryptoErrorKind::Encapsulation, std::move(d), std::move(m));
}
CryptoError CryptoError::decapsulation(std::string d) {
  auto m = text::fmt("Decapsulation failed: {}", d);
  return make(CryptoErrorKind::Decapsulation, std::move(d), std::move(m));
}
CryptoError CryptoError::invalid_input(std::string d) {
  auto m = text::fmt("Invalid input: {}", d);
  return make(CryptoErrorKind::InvalidInput, std::move(d), std::move(m));
}
CryptoError CryptoError::backend(std::string d) {
  auto m = text::fmt("Crypto backend error: {}", d);
  return make(CryptoErrorKind::Backend, std::move(d), std::move(m));
}

}  // namespace quarn::crypto

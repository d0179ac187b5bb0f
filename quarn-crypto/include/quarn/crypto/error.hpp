// CryptoError: the one error family of the cryptographic primitives.
//
// Every fallible function of quarn-crypto returns Result<T, CryptoError>. Callers embed the display
// text (message) in their own texts; the kind is there for code that must branch.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn::crypto {

enum class CryptoErrorKind : int {
  SignatureVerificationFailed = 1,  // "Signature verification failed"
  InvalidSignature,                 // "Invalid signature: {}"
  InvalidPublicKey,                 // "Invalid public key: {}"
  InvalidPrivateKey,                // "Invalid private key: {}"
  ClassicalVerificationFailed,      // "Classical signature verification failed: {}"
  PqcVerificationFailed,            // "PQC signature verification failed: {}"
  CryptoKindMismatch,               // "Crypto kind mismatch: expected {}, got {}"
  KeyGeneration,                    // "Key generation failed: {}"
  Signing,                          // "Signing failed: {}"
  Aead,                             // "AES-256-GCM {} failed: {}"
  RngHealth,                        // "RNG health-check failed: {}"
  RandomSource,                     // "Random source failed: {}"
  KeyDerivation,                    // "{}" (the text names the function, e.g. "pbkdf2_hmac_sha256: ...")
  KeyAgreement,                     // "Key agreement failed: {}"
  Encapsulation,                    // "Encapsulation failed: {}"
  Decapsulation,                    // "Decapsulation failed: {}"
  InvalidInput,                     // "Invalid input: {}"
  Backend,                          // "Crypto backend error: {}"
};

// The token of a kind, e.g. "invalid_public_key".
std::string_view crypto_error_kind_name(CryptoErrorKind kind);

struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;   // the argument of the display text (empty for kinds without one)
  std::string message;  // the display text

  const std::string& display() const { return message; }

  static CryptoError signature_verification_failed();
  static CryptoError invalid_signature(std::string detail);
  static CryptoError invalid_public_key(std::string detail);
  static CryptoError invalid_private_key(std::string detail);
  static CryptoError classical_verification_failed(std::string algorithm);
  static CryptoError pqc_verification_failed(std::string algorithm);
  static CryptoError crypto_kind_mismatch(std::string_view expected, std::string_view got);
  static CryptoError key_generation(std::string detail);
  static CryptoError signing(std::string detail);
  // operation: "encrypt" or "decrypt".
  static CryptoError aead(std::string_view operation, std::string detail);
  static CryptoError rng_health(std::string detail);
  static CryptoError random_source(std::string detail);
  static CryptoError key_derivation(std::string detail);
  static CryptoError key_agreement(std::string detail);
  static CryptoError encapsulation(std::string detail);
  static CryptoError decapsulation(std::string detail);
  static CryptoError invalid_input(std::string detail);
  static CryptoError backend(std::string detail);
};

// The display text of an error (its message).
inline const std::string& fmt_crypto_error(const CryptoError& e) { return e.message; }

template <class T>
using CryptoResult = quarn::Result<T, CryptoError>;

}  // namespace quarn::crypto

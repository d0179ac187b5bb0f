// ECDSA over P-256 with SHA-256 and RFC 6979 deterministic nonces.
//
// Signatures are r || s (64 bytes), never normalised to low S; public keys are SEC1 uncompressed
// (65 bytes); private keys travel as PKCS#8 PEM.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256PublicKeyBytes = 65;
inline constexpr std::size_t kP256SignatureBytes = 64;

using P256PublicKey = std::array<std::uint8_t, kP256PublicKeyBytes>;
using P256Signature = std::array<std::uint8_t, kP256SignatureBytes>;

class P256SigningKey {
 public:
  // A fresh key from the random source.
  static CryptoResult<P256SigningKey> generate();
  // From a big-endian scalar in [1, n-1].
  static CryptoResult<P256SigningKey> from_scalar(ByteView scalar);
  // From "-----BEGIN PRIVATE KEY-----" PKCS#8 PEM of a P-256 key.
  static CryptoResult<P256SigningKey> from_pkcs8_pem(std::string_view pem);

  // PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"); the returned text is secret.
  CryptoResult<std::string> to_pkcs8_pem() const;
  const P256PublicKey& public_key() const { return public_key_; }
  const SecretBytes& scalar() const { return scalar_; }

  // r || s over SHA-256(message), nonce by RFC 6979.
  CryptoResult<P256Signature> sign(ByteView message) const;
  // The same over a precomputed 32-byte SHA-256 digest.
  CryptoResult<P256Signature> sign_digest(ByteView digest) const;

 private:
  P256SigningKey() = default;
  SecretBytes scalar_;
  P256PublicKey public_key_{};
};

// Errors: "Invalid public key: {}" (not 65 bytes, not uncompressed, not on the curve),
// "Invalid signature: ECDSA P-256 signature must be 64 bytes, got {}". A signature that does not
// verify (r or s out of range included) gives false.
CryptoResult<bool> verify_ecdsa_p256(ByteView public_key, ByteView message, ByteView signature);

}  // namespace quarn::crypto

// Ed25519 (RFC 8032), pure mode.
#pragma once

#include <array>
#include <cstdint>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// The decoder's text for 32 bytes that are not the encoding of a curve point.
inline constexpr std::string_view kEd25519BadPoint = "Ed25519 public key is not a valid point encoding";

struct Ed25519KeyPair {
  SecretBytes seed;  // the 32-byte private key
  Ed25519PublicKey public_key;
};

// A fresh key pair from the random source.
CryptoResult<Ed25519KeyPair> ed25519_generate();
// The public key of a 32-byte seed; "Invalid private key: Ed25519 seed must be 32 bytes, got {}".
CryptoResult<Ed25519PublicKey> ed25519_public_from_seed(ByteView seed);
// The signature of message under the 32-byte seed.
CryptoResult<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message);

// RFC 8032 verification. Errors: "Invalid public key: Ed25519 public key must be 32 bytes, got {}",
// "Invalid public key: " + kEd25519BadPoint, "Invalid signature: Ed25519 signature must be 64 bytes,
// got {}". A failed equation, a non-canonical S or a public key of small order gives false.
CryptoResult<bool> verify_ed25519(ByteView public_key, ByteView message, ByteView signature);

// verify_ed25519 plus: false when the public key's encoding is not canonical, or R or the public key
// is a point of small order (the identity key with R = identity and S = 0 is refused here).
CryptoResult<bool> verify_ed25519_strict(ByteView public_key, ByteView message, ByteView signature);

// True when the 32 bytes encode (canonically or not) one of the eight points of small order.
bool ed25519_is_small_order_encoding(ByteView encoding);

}  // namespace quarn::crypto

// X25519 (RFC 7748).
#pragma once

#include <array>
#include <cstdint>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kX25519KeyBytes = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes, as drawn (clamping happens inside the function)
  X25519PublicKey public_key;
};

// A fresh pair; after a failed RNG health check: "RNG health-check failed: " + kRngRefuseX25519.
CryptoResult<X25519KeyPair> x25519_generate();
// The public key of a 32-byte private key.
CryptoResult<X25519PublicKey> x25519_public_from_private(ByteView private_key);
// The shared secret; an all-zero result (a small-order peer key) is refused with
// "Key agreement failed: X25519 shared secret is all zero".
CryptoResult<SecretBytes> x25519_derive(ByteView private_key, ByteView peer_public_key);

}  // namespace quarn::crypto

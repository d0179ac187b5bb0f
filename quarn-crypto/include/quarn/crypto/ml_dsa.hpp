// ML-DSA-65 (FIPS 204), pure mode, deterministic signing (all-zero signing randomness).
#pragma once

#include <cstdint>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kMlDsa65SeedBytes = 32;
inline constexpr std::size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SecretKeyBytes = 4032;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;

struct MlDsa65KeyPair {
  Bytes public_key;         // 1952 bytes
  SecretBytes secret_key;   // 4032 bytes, the expanded private key
};

// The key pair of a 32-byte seed (FIPS 204 ML-DSA.KeyGen_internal); always the same for one seed.
// "Invalid private key: ML-DSA-65 seed must be 32 bytes, got {}".
CryptoResult<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed);
// A fresh key pair whose seed comes from the random source; the seed is returned beside it.
struct MlDsa65GeneratedKey {
  SecretBytes seed;
  MlDsa65KeyPair key_pair;
};
CryptoResult<MlDsa65GeneratedKey> mldsa65_generate();

// The 3309-byte signature of message; context at most 255 bytes (empty unless a caller needs one).
CryptoResult<Bytes> mldsa65_sign(ByteView secret_key, ByteView message, ByteView context = {});

// Errors: "Invalid public key: ML-DSA-65: {}", "Invalid signature: ML-DSA-65: {}" for encodings of
// the wrong size. A signature that does not verify gives false.
CryptoResult<bool> verify_ml_dsa_65(ByteView public_key, ByteView message, ByteView signature,
                                    ByteView context = {});

}  // namespace quarn::crypto

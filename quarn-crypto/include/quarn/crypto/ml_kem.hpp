// ML-KEM-768 (FIPS 203).
#pragma once

#include <cstdint>
#include <optional>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kMlKem768SeedBytes = 64;  // d || z
inline constexpr std::size_t kMlKem768EncapsKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKem768SharedSecretBytes = 32;

struct MlKem768KeyPair {
  SecretBytes seed;           // 64 bytes d || z: the private key in its compact form
  Bytes encapsulation_key;    // 1184 bytes
};

// A fresh pair from two 32-byte draws; after a failed RNG health check:
// "RNG health-check failed: " + kRngRefuseMlKem.
CryptoResult<MlKem768KeyPair> ml_kem_768_generate();

struct MlKem768ExpandedKey {
  Bytes encapsulation_key;    // 1184 bytes
  SecretBytes decapsulation_key;  // 2400 bytes
};
// ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z.
CryptoResult<MlKem768ExpandedKey> ml_kem_768_keypair_from_seed(ByteView seed);

struct MlKem768Encapsulation {
  Bytes ciphertext;           // 1088 bytes
  SecretBytes shared_secret;  // 32 bytes
};
// Encapsulates to a 1184-byte key (checked: every coefficient below q). m: the 32-byte message
// for reproducible tests; drawn from the random source when absent.
CryptoResult<MlKem768Encapsulation> ml_kem_768_encaps(ByteView encapsulation_key,
                                                      std::optional<ByteView> m = std::nullopt);
// Decapsulates with the 2400-byte expanded key (checked: its stored hash of the encapsulation key).
CryptoResult<SecretBytes> ml_kem_768_decaps(ByteView decapsulation_key, ByteView ciphertext);
// Decapsulates with the 64-byte seed.
CryptoResult<SecretBytes> ml_kem_768_decaps_with_seed(ByteView seed, ByteView ciphertext);

}  // namespace quarn::crypto

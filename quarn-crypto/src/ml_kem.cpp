/*
 * Makes ML-KEM-768 keys, encapsulates a shared secret to a public key and recovers it from the
 * ciphertext. The PQClean functions used for key generation and encapsulation take their
 * randomness as an argument, so the thread's random override plays no part here. Fresh randomness
 * is drawn only after rng_healthy() agrees, and sizes and key contents are checked before the C
 * code sees them. A generated private key is kept as its 64-byte seed and expanded again whenever
 * ml_kem_768_decaps_with_seed needs it.
 */
#include "quarn/crypto/ml_kem.hpp"

#include <openssl/evp.h>

#include <array>
#include "text.hpp"

#include "quarn/crypto/random.hpp"

extern "C" {
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(std::uint8_t* pk, std::uint8_t* sk, const std::uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(std::uint8_t* ct, std::uint8_t* ss, const std::uint8_t* pk,
                                                 const std::uint8_t* coins);
// By the implicit rejection of FIPS 203, a ciphertext of the right size that was altered yields a
// different pseudorandom secret and no error. The mismatch shows only when the two sides use their
// secrets.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(std::uint8_t* ss, const std::uint8_t* ct, const std::uint8_t* sk);
}

namespace quarn::crypto {

namespace {

// 3 * 256 * 12 / 8 = 1152. The encoded private vector at the start of the decapsulation key has
// this length too, so ml_kem_768_decaps uses it as an offset.
constexpr std::size_t kPolyVecBytes = 1152;  // k = 3 polynomials of 256 12-bit coefficients
constexpr unsigned kQ = 3329;

// FIPS 203 7.2 modulus check: every 12-bit coefficient of the encoded vector is below q.
bool coefficients_reduced(const std::uint8_t* p) {
  // Three bytes hold two coefficients. The caller must have checked the key size, because 1152
  // bytes are read without a bound; the key's remaining bytes hold no coefficients.
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    // The low half of the middle byte supplies the top four bits of a, and its high half the
    // bottom four bits of b. Bytes 00 0d 00 give a = 0xd00 = 3328, which passes; 01 0d 00 give
    // 3329, which is refused.
    const unsigned a = p[i] | ((p[i + 1] & 0x0fu) << 8);
    const unsigned b = (p[i + 1] >> 4) | (static_cast<unsigned>(p[i + 2]) << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

std::array<std::uint8_t, 32> sha3_256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

}  // namespace

CryptoResult<MlKem768ExpandedKey> ml_kem_768_keypair_from_seed(ByteView seed) {
  // The C function reads the seed through a bare pointer, so the length has to be settled here.
  if (seed.size() != kMlKem768SeedBytes) {
    return quarn::fail(
        CryptoError::invalid_private_key(text::fmt("ML-KEM-768 seed must be 64 bytes, got {}", seed.size())));
  }
  MlKem768ExpandedKey key{Bytes(kMlKem768EncapsKeyBytes), SecretBytes(kMlKem768DecapsKeyBytes)};
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(key.encapsulation_key.data(), key.decapsulation_key.data(),
                                                   seed.data());
  return key;
}

CryptoResult<MlKem768KeyPair> ml_kem_768_generate() {
  // Asked before drawing, so an unhealthy generator never contributes to a seed.
  if (!rng_healthy()) return quarn::fail(CryptoError::rng_health(std::string(kRngRefuseMlKem)));
  // d and z: two 32-byte draws.
  SecretBytes seed(kMlKem768SeedBytes);
  // Fills bytes 0 to 31; the next line fills 32 to 63. A failure in either draw returns before any
  // key is made.
  if (auto r = random_fill(std::span(seed).first(32)); !r) return quarn::fail(std::move(r.error()));
  if (auto r = random_fill(std::span(seed).subspan(32)); !r) return quarn::fail(std::move(r.error()));
  auto expanded = ml_kem_768_keypair_from_seed(seed);
  if (!expanded) return quarn::fail(std::move(expanded.error()));
  // The expanded decapsulation key is dropped, because the seed is enough to rebuild it.
  return MlKem768KeyPair{std::move(seed), std::move(expanded->encapsulation_key)};
}

// A given m replaces the random draw, so the same key and m produce the same ciphertext and shared
// secret. Without m, each call draws 32 new bytes.
CryptoResult<MlKem768Encapsulation> ml_kem_768_encaps(ByteView encapsulation_key, std::optional<ByteView> m) {
  if (encapsulation_key.size() != kMlKem768EncapsKeyBytes) {
    return quarn::fail(CryptoError::invalid_public_key(text::fmt(
        "ML-KEM-768: encapsulation key must be {} bytes, got {}", kMlKem768EncapsKeyBytes, encapsulation_key.size())));
  }
  // Has to follow the size check, since the scan reads a fixed number of bytes.
  if (!coefficients_reduced(encapsulation_key.data())) {
    return quarn::fail(
        CryptoError::invalid_public_key("ML-KEM-768: encapsulation key has a coefficient not below q"));
  }
  SecretBytes coins(32);
  if (m) {
    if (m->size() != 32) {
      return quarn::fail(
          CryptoError::encapsulation(text::fmt("ML-KEM-768: message must be 32 bytes, got {}", m->size())));
    }
    std::copy(m->begin(), m->end(), coins.begin());
  } else {
    // The generator's health matters only on this branch; a call that supplies m works without it.
    if (!rng_healthy()) return quarn::fail(CryptoError::rng_health(std::string(kRngRefuseMlKem)));
    if (auto r = random_fill(coins); !r) return quarn::fail(std::move(r.error()));
  }
  MlKem768Encapsulation out{Bytes(kMlKem768CiphertextBytes), SecretBytes(kMlKem768SharedSecretBytes)};
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(out.ciphertext.data(), out.shared_secret.data(),
                                               encapsulation_key.data(), coins.data());
  return out;
}

CryptoResult<SecretBytes> ml_kem_768_decaps(ByteView decapsulation_key, ByteView ciphertext) {
  if (decapsulation_key.size() != kMlKem768DecapsKeyBytes) {
    return quarn::fail(CryptoError::invalid_private_key(text::fmt(
        "ML-KEM-768: decapsulation key must be {} bytes, got {}", kMlKem768DecapsKeyBytes, decapsulation_key.size())));
  }
  if (ciphertext.size() != kMlKem768CiphertextBytes) {
    return quarn::fail(CryptoError::decapsulation(text::fmt("ML-KEM-768: ciphertext must be {} bytes, got {}",
                                                              kMlKem768CiphertextBytes, ciphertext.size())));
  }
  // FIPS 203 7.3 hash check: dk = dk_pke || ek || H(ek) || z.
  const auto ek = decapsulation_key.subspan(kPolyVecBytes, kMlKem768EncapsKeyBytes);
  // The stored hash starts at 1152 + 1184 = 2336 and ends at 2368, leaving the last 32 bytes for
  // z.
  const auto stored = decapsulation_key.subspan(kPolyVecBytes + kMlKem768EncapsKeyBytes, 32);
  // Detects a damaged ek or stored hash, but does not cover dk_pke or z. The size check above
  // keeps both subspans within the key.
  if (!constant_time_equal(sha3_256(ek), stored)) {
    return quarn::fail(CryptoError::invalid_private_key("ML-KEM-768: decapsulation key fails its hash check"));
  }
  SecretBytes shared(kMlKem768SharedSecretBytes);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared.data(), ciphertext.data(), decapsulation_key.data());
  return shared;
}

// Runs the full key expansion on each call. A wrong seed size comes back as the expansion's
// invalid_private_key error.
CryptoResult<SecretBytes> ml_kem_768_decaps_with_seed(ByteView seed, ByteView ciphertext) {
  auto key = ml_kem_768_keypair_from_seed(seed);
  if (!key) return quarn::fail(std::move(key.error()));
  return ml_kem_768_decaps(key->decapsulation_key, ciphertext);
}

}  // namespace quarn::crypto

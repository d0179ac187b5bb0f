/*
 * Makes ML-DSA-65 keys, signs and verifies by checking sizes and then calling the PQClean C
 * functions. Those functions take raw pointers and cannot check buffer lengths, so each wrapper
 * does so before the call. Key generation and signing draw their randomness through
 * PQCLEAN_randombytes, and a ScopedRandomOverride held around the call decides what they receive:
 * the caller's seed or zeros. As a result both are repeatable, and only mldsa65_generate uses
 * fresh random bytes, for the seed.
 */
#include "quarn/crypto/ml_dsa.hpp"

#include "text.hpp"

#include "pq_random.hpp"
#include "quarn/crypto/random.hpp"

extern "C" {
// Has no seed parameter: the seed reaches it through the random source, which is why the caller
// installs an override first.
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
// Writes the signature length to siglen and returns 0 on success.
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                    std::size_t mlen, const std::uint8_t* ctx, std::size_t ctxlen,
                                                    const std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                                 std::size_t mlen, const std::uint8_t* ctx, std::size_t ctxlen,
                                                 const std::uint8_t* pk);
}

namespace quarn::crypto {

namespace {

// An empty view may carry a null data pointer. The C code gets the address of this byte instead,
// together with length 0, so the byte is never part of the input.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* ptr_or_empty(ByteView v) { return v.empty() ? kEmpty : v.data(); }

}  // namespace

CryptoResult<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed) {
  if (seed.size() != kMlDsa65SeedBytes) {
    return quarn::fail(
        CryptoError::invalid_private_key(text::fmt("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  }
  // The C function writes through bare pointers, so both buffers need their full size beforehand.
  MlDsa65KeyPair pair{Bytes(kMlDsa65PublicKeyBytes), SecretBytes(kMlDsa65SecretKeyBytes)};
  {
    // Key generation draws exactly the 32-byte seed xi and expands it (FIPS 204 ML-DSA.KeyGen_internal).
    detail::ScopedRandomOverride feed(seed);
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    // Has to be read while feed is alive, since its destructor resets the thread's position to 0.
    // A smaller count would mean that the key does not depend on the whole seed; drawing more than
    // 32 bytes aborts inside PQCLEAN_randombytes.
    if (feed.consumed() != kMlDsa65SeedBytes) {
      return quarn::fail(CryptoError::key_generation("ML-DSA-65: key generation did not consume the seed"));
    }
  }
  return pair;
}

CryptoResult<MlDsa65GeneratedKey> mldsa65_generate() {
  auto seed = random_bytes(kMlDsa65SeedBytes);
  if (!seed) return quarn::fail(std::move(seed.error()));
  auto pair = mldsa65_keypair_from_seed(*seed);
  if (!pair) return quarn::fail(std::move(pair.error()));
  // The seed is handed back with the pair, so the same keys can be derived again with
  // mldsa65_keypair_from_seed.
  return MlDsa65GeneratedKey{std::move(*seed), std::move(*pair)};
}

CryptoResult<Bytes> mldsa65_sign(ByteView secret_key, ByteView message, ByteView context) {
  if (secret_key.size() != kMlDsa65SecretKeyBytes) {
    return quarn::fail(CryptoError::invalid_private_key(
        text::fmt("ML-DSA-65: secret key must be {} bytes, got {}", kMlDsa65SecretKeyBytes, secret_key.size())));
  }
  // FIPS 204 encodes the context length in a single byte, so 255 is accepted and 256 is refused.
  if (context.size() > 255) {
    return quarn::fail(
        CryptoError::signing(text::fmt("ML-DSA-65: context must be at most 255 bytes, got {}", context.size())));
  }
  Bytes sig(kMlDsa65SignatureBytes);
  std::size_t sig_len = 0;
  // Declared outside the block so that the result outlives the override, which ends as soon as the
  // signer returns.
  int rc;
  {
    // The hedged signer's 32 random bytes are all zero: the deterministic variant of FIPS 204.
    auto zeros = detail::ScopedRandomOverride::zeros();
    rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig.data(), &sig_len, ptr_or_empty(message), message.size(),
                                                         ptr_or_empty(context), context.size(), secret_key.data());
  }
  if (rc != 0 || sig_len != kMlDsa65SignatureBytes) {
    return quarn::fail(CryptoError::signing("ML-DSA-65: signing failed"));
  }
  return sig;
}

// Has three outcomes: an error when the key or signature has the wrong size, false when the sizes
// fit but the signature does not match, and true when it does. Callers must look at the inner bool
// as well as at the result.
CryptoResult<bool> verify_ml_dsa_65(ByteView public_key, ByteView message, ByteView signature, ByteView context) {
  if (public_key.size() != kMlDsa65PublicKeyBytes) {
    return quarn::fail(CryptoError::invalid_public_key(
        text::fmt("ML-DSA-65: public key must be {} bytes, got {}", kMlDsa65PublicKeyBytes, public_key.size())));
  }
  if (signature.size() != kMlDsa65SignatureBytes) {
    return quarn::fail(CryptoError::invalid_signature(
        text::fmt("ML-DSA-65: signature must be {} bytes, got {}", kMlDsa65SignatureBytes, signature.size())));
  }
  // No valid signature can exist for such a context, so this counts as a failed verification and
  // not as an error.
  if (context.size() > 255) return false;
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(), ptr_or_empty(message),
                                                       message.size(), ptr_or_empty(context), context.size(),
                                                       public_key.data()) == 0;
}

}  // namespace quarn::crypto

// PBKDF2-HMAC-SHA-256 with the HMAC key schedule done once per call instead of once per iteration.
//
// Every iteration is HMAC(P, U) = H((P ^ opad) || H((P ^ ipad) || U)). The SHA-256 states after the
// two 64-byte pad blocks depend on the password only, so they are computed once; an iteration then
// copies a state and hashes 32 bytes, twice. OpenSSL's PKCS5_PBKDF2_HMAC goes through the generic
// HMAC and digest objects on every iteration, which costs about four times as much: at 600000
// iterations (the secrets store's key derivation) that is 0.4 s against 0.1 s per value. The result
// is the same function; tests/crypto/test_hash.cpp checks it against the published vectors and
// against OpenSSL's own.
//
// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, which has no way to copy
// a bare state cheaply; they remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "quarn/crypto/hash.hpp"

namespace quarn::crypto {

namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 input block
constexpr std::size_t kDigest = 32;

// The SHA-256 state after one block of key ^ pad.
void pad_state(SHA256_CTX& ctx, const std::uint8_t (&key)[kBlock], std::uint8_t pad) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key[i] ^ pad;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  OPENSSL_cleanse(block, sizeof block);
}

// Wipes the password-derived material on every way out.
struct Pbkdf2State {
  std::uint8_t key[kBlock] = {};
  SHA256_CTX inner{}, outer{}, work{};
  std::uint8_t u[kDigest] = {}, t[kDigest] = {};
  ~Pbkdf2State() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&work, sizeof work);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
  }
};

}  // namespace

CryptoResult<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iters,
                                             std::size_t length) {
  if (iters == 0) return quarn::fail(CryptoError::key_derivation("pbkdf2_hmac_sha256: iters must be > 0"));
  if (iters > static_cast<std::uint32_t>(INT_MAX) || length > static_cast<std::size_t>(INT_MAX) ||
      password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX)) {
    return quarn::fail(CryptoError::key_derivation("pbkdf2_hmac_sha256: argument too large"));
  }
  SecretBytes out(length);
  if (length == 0) return out;

  Pbkdf2State s;
  // An HMAC key longer than a block is replaced by its digest; a shorter one is padded with zeros.
  if (password.size() > kBlock) {
    SHA256(password.data(), password.size(), s.key);
  } else if (!password.empty()) {
    std::memcpy(s.key, password.data(), password.size());
  }
  pad_state(s.inner, s.key, 0x36);
  pad_state(s.outer, s.key, 0x5c);

  std::size_t done = 0;
  for (std::uint32_t block = 1; done < length; ++block) {
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                   static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    // U1 = HMAC(P, S || INT(block)).
    s.work = s.inner;
    if (!salt.empty()) SHA256_Update(&s.work, salt.data(), salt.size());
    SHA256_Update(&s.work, index, sizeof index);
    SHA256_Final(s.u, &s.work);
    s.work = s.outer;
    SHA256_Update(&s.work, s.u, kDigest);
    SHA256_Final(s.u, &s.work);
    std::memcpy(s.t, s.u, kDigest);
    // Uj = HMAC(P, Uj-1); T = U1 ^ U2 ^ ... ^ Uc.
    for (std::uint32_t j = 1; j < iters; ++j) {
      s.work = s.inner;
      SHA256_Update(&s.work, s.u, kDigest);
      SHA256_Final(s.u, &s.work);
      s.work = s.outer;
      SHA256_Update(&s.work, s.u, kDigest);
      SHA256_Final(s.u, &s.work);
      for (std::size_t k = 0; k < kDigest; ++k) s.t[k] ^= s.u[k];
    }
    const std::size_t take = std::min(kDigest, length - done);
    std::memcpy(out.data() + done, s.t, take);
    done += take;
  }
  return out;
}

}  // namespace quarn::crypto

// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, which has no way to copy
// a bare state cheaply; they remain part of its API (pbkdf2.cpp uses them for the same reason).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "secrets/service/content_digest.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace quarn::secrets {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 input block

// The SHA-256 state after one block of key ^ pad.
void pad_state(SHA256_CTX& ctx, const std::uint8_t (&key)[kBlock], std::uint8_t pad) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>(key[i] ^ pad);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

struct ContentDigest::States {
  SHA256_CTX inner{}, outer{};
  ~States() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

ContentDigest::ContentDigest(crypto::ByteView key) : states_(std::make_unique<States>()) {
  // RFC 2104: a key longer than a block is replaced by its digest; a shorter one is padded with zeros.
  std::uint8_t k0[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), k0);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  pad_state(states_->inner, k0, 0x36);
  pad_state(states_->outer, k0, 0x5c);
  OPENSSL_cleanse(k0, sizeof k0);
}

ContentDigest::~ContentDigest() = default;

crypto::Sha256Digest ContentDigest::of(crypto::ByteView value) const {
  SHA256_CTX work = states_->inner;
  if (!value.empty()) SHA256_Update(&work, value.data(), value.size());
  std::uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner, &work);
  work = states_->outer;
  SHA256_Update(&work, inner, sizeof inner);
  crypto::Sha256Digest out{};
  SHA256_Final(out.data(), &work);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&work, sizeof work);
  return out;
}

}  // namespace quarn::secrets

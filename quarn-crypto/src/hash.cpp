#include "quarn/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include "text.hpp"

#include "ossl.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::crypto {

namespace {

// SHA-256 fetched once: an implicit fetch on every call costs more than hashing a short input.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A digest context per thread, reset for every use.
EVP_MD_CTX* thread_ctx() {
  thread_local ossl::MdCtxPtr ctx{EVP_MD_CTX_new()};
  return ctx.get();
}

// SHA-256 over the concatenation of two pieces.
void sha256_2(ByteView a, ByteView b, std::uint8_t* out) {
  EVP_MD_CTX* ctx = thread_ctx();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, sha256_md(), nullptr);
  if (!a.empty()) EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &len);
}
}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  sha256_2(data, {}, out.data());
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

struct Sha256::State {
  ossl::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), sha256_md(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  return out;
}

// RFC 2104 over two plain digests: HMAC(K, m) = H((K0 ^ opad) || H((K0 ^ ipad) || m)). Short
// messages dominate (RFC 6979 nonces, HKDF blocks), where setting up an HMAC object per call would
// cost several times the hashing itself.
Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  std::uint8_t k0[64] = {};
  if (key.size() > sizeof k0) {
    sha256_2(key, {}, k0);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  std::uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x36);
  std::uint8_t inner[32];
  sha256_2(ByteView(pad, sizeof pad), data, inner);
  for (int i = 0; i < 64; ++i) pad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x5c);
  Sha256Digest out{};
  sha256_2(ByteView(pad, sizeof pad), ByteView(inner, sizeof inner), out.data());
  secure_wipe(k0, sizeof k0);
  secure_wipe(pad, sizeof pad);
  secure_wipe(inner, sizeof inner);
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // RFC 5869 2.2: an absent salt is HashLen zero bytes, which HMAC pads to the same key as empty.
  return hmac_sha256(salt, ikm);
}

CryptoResult<SecretBytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * 32) {
    return quarn::fail(CryptoError::key_derivation(
        text::fmt("hkdf_sha256: output length {} exceeds {}", length, 255 * 32)));
  }
  SecretBytes out;
  out.reserve(length);
  SecretBytes block;  // T(i-1) || info || i
  Sha256Digest t{};
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmac_sha256(prk, block);
    t_len = t.size();
    const std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_wipe(t.data(), t.size());
  return out;
}

CryptoResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  auto prk = hkdf_sha256_extract(salt, ikm);
  auto out = hkdf_sha256_expand(prk, info, length);
  secure_wipe(prk.data(), prk.size());
  return out;
}

}  // namespace quarn::crypto

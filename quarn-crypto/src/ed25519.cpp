#include "quarn/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include "text.hpp"

#include "ossl.hpp"
#include "quarn/crypto/random.hpp"

namespace quarn::crypto {

namespace {

using Encoding = std::array<std::uint8_t, 32>;

// The y coordinates (little-endian) of the eight points of small order: the identity (y = 1), the
// point of order 2 (y = p - 1), the two of order 4 (y = 0) and the four of order 8 (y = y8, p - y8).
// x is fixed by y up to sign, so y alone decides.
constexpr std::array<Encoding, 5> kSmallOrderY = {{
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
}};

// The group order L, little-endian.
constexpr Encoding kOrderL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y with the sign bit cleared.
Encoding y_of(ByteView enc) {
  Encoding y{};
  std::memcpy(y.data(), enc.data(), 32);
  y[31] &= 0x7f;
  return y;
}

// y >= p = 2^255 - 19: bytes 1..30 all 0xff, byte 31 = 0x7f, byte 0 >= 0xed.
bool y_at_least_p(const Encoding& y) {
  if (y[31] != 0x7f || y[0] < 0xed) return false;
  for (int i = 1; i < 31; ++i) {
    if (y[i] != 0xff) return false;
  }
  return true;
}

// Little-endian a < b.
bool le_less(const std::uint8_t* a, const Encoding& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// RFC 8032 5.1.3 decoding, answering only whether it succeeds: y < p, and (y^2 - 1) / (d y^2 + 1)
// is a square, and x = 0 does not come with the sign bit set.
bool decodes_to_point(ByteView enc) {
  const Encoding y_le = y_of(enc);
  if (y_at_least_p(y_le)) return false;
  const bool sign = (enc[31] & 0x80) != 0;

  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::BnPtr p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()),
      e(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e) return false;
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BIGNUM* dp = d.get();
  BN_dec2bn(&dp, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
  BN_lebin2bn(y_le.data(), 32, y.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), y2.get());
  BN_sub_word(u.get(), 1);
  if (BN_is_negative(u.get())) BN_add(u.get(), u.get(), p.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  if (BN_is_zero(u.get())) return !sign;  // x = 0
  // v is never 0 (-1/d is not a square), so u / v exists.
  if (BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get());
  // Euler's criterion: w^((p-1)/2) = 1 for a non-zero square.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(w.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(w.get());
}

ossl::PkeyPtr private_key_of(ByteView seed) {
  return ossl::PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

CryptoResult<void> check_lengths(ByteView public_key, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyBytes) {
    return quarn::fail(CryptoError::invalid_public_key(
        text::fmt("Ed25519 public key must be 32 bytes, got {}", public_key.size())));
  }
  if (signature.size() != kEd25519SignatureBytes) {
    return quarn::fail(CryptoError::invalid_signature(
        text::fmt("Ed25519 signature must be 64 bytes, got {}", signature.size())));
  }
  return {};
}

CryptoResult<bool> openssl_verify(ByteView public_key, ByteView message, ByteView signature) {
  ossl::PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) {
    ERR_clear_error();
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  static const std::uint8_t kEmpty[1] = {0};
  const int rc = EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                  message.empty() ? kEmpty : message.data(), message.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

// A small-order key is "not valid", unless its encoding does not decode at all (x = 0 with the sign
// bit set), which is the bad-key error like any other undecodable key.
CryptoResult<bool> small_order_key_result(ByteView public_key) {
  if (!decodes_to_point(public_key)) {
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  return false;
}

}  // namespace

bool ed25519_is_small_order_encoding(ByteView encoding) {
  if (encoding.size() != 32) return false;
  Encoding y = y_of(encoding);
  if (y_at_least_p(y)) {
    // Non-canonical: y - p is in [0, 18].
    const std::uint8_t low = static_cast<std::uint8_t>(y[0] - 0xed);
    y.fill(0);
    y[0] = low;
  }
  for (const auto& candidate : kSmallOrderY) {
    if (y == candidate) return true;
  }
  return false;
}

CryptoResult<Ed25519KeyPair> ed25519_generate() {
  auto seed = random_bytes(kEd25519SeedBytes);
  if (!seed) return quarn::fail(std::move(seed.error()));
  auto pub = ed25519_public_from_seed(*seed);
  if (!pub) return quarn::fail(std::move(pub.error()));
  return Ed25519KeyPair{std::move(*seed), *pub};
}

CryptoResult<Ed25519PublicKey> ed25519_public_from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedBytes) {
    return quarn::fail(
        CryptoError::invalid_private_key(text::fmt("Ed25519 seed must be 32 bytes, got {}", seed.size())));
  }
  auto pkey = private_key_of(seed);
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  return pub;
}

CryptoResult<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != kEd25519SeedBytes) {
    return quarn::fail(
        CryptoError::invalid_private_key(text::fmt("Ed25519 seed must be 32 bytes, got {}", seed.size())));
  }
  auto pkey = private_key_of(seed);
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!pkey || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return quarn::fail(CryptoError::signing(ossl::last_error()));
  }
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  static const std::uint8_t kEmpty[1] = {0};
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.empty() ? kEmpty : message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return quarn::fail(CryptoError::signing(ossl::last_error()));
  }
  return sig;
}

CryptoResult<bool> verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (auto ok = check_lengths(public_key, signature); !ok) return quarn::fail(std::move(ok.error()));
  // A key whose y is not below p never decodes (RFC 8032 5.1.3), whatever the backend accepts.
  if (y_at_least_p(y_of(public_key))) {
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  // A key of small order verifies forged signatures (the identity key with R = identity and S = 0
  // passes the equation for every message); no honest key is one of them.
  if (ed25519_is_small_order_encoding(public_key)) return small_order_key_result(public_key);
  auto valid = openssl_verify(public_key, message, signature);
  if (!valid || *valid) return valid;
  // Only a refused signature pays for the decoding test that tells a bad key from a bad signature.
  if (!decodes_to_point(public_key)) {
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  return false;
}

CryptoResult<bool> verify_ed25519_strict(ByteView public_key, ByteView message, ByteView signature) {
  if (auto ok = check_lengths(public_key, signature); !ok) return quarn::fail(std::move(ok.error()));
  if (y_at_least_p(y_of(public_key))) {
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  // S must be below L; R and A must not be of small order. Each is "not valid", not an error.
  if (ed25519_is_small_order_encoding(public_key)) return small_order_key_result(public_key);
  if (!le_less(signature.data() + 32, kOrderL)) return false;
  if (ed25519_is_small_order_encoding(signature.first(32))) return false;
  auto valid = openssl_verify(public_key, message, signature);
  if (!valid || *valid) return valid;
  if (!decodes_to_point(public_key)) {
    return quarn::fail(CryptoError::invalid_public_key(std::string(kEd25519BadPoint)));
  }
  return false;
}

}  // namespace quarn::crypto

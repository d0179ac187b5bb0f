#include "quarn/crypto/ecdsa_p256.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include "text.hpp"

#include "ossl.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"

namespace quarn::crypto {

namespace {

constexpr const char* kGroupName = "prime256v1";

// The curve, built once; EC_GROUP is read-only after construction, so threads may share it.
const EC_GROUP* p256() {
  static const ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

const BIGNUM* order() { return EC_GROUP_get0_order(p256()); }

// Montgomery form of the group order, built once: every signature inverts its nonce modulo n.
const BN_MONT_CTX* order_mont() {
  static BN_MONT_CTX* mont = [] {
    BN_MONT_CTX* m = BN_MONT_CTX_new();
    BN_CTX* ctx = BN_CTX_new();
    if (m && ctx && BN_MONT_CTX_set(m, order(), ctx) != 1) {
      BN_MONT_CTX_free(m);
      m = nullptr;
    }
    BN_CTX_free(ctx);
    return m;
  }();
  return mont;
}

// Big-endian, left-padded to 32 bytes.
void bn_to_32(const BIGNUM* bn, std::uint8_t* out) { BN_bn2binpad(bn, out, 32); }

// scalar * G, SEC1 uncompressed.
CryptoResult<P256PublicKey> public_of(const BIGNUM* scalar, BN_CTX* ctx) {
  ossl::EcPointPtr point(EC_POINT_new(p256()));
  P256PublicKey pub{};
  if (!point || EC_POINT_mul(p256(), point.get(), scalar, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), ctx) !=
          pub.size()) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  return pub;
}

// A passphrase callback that refuses, so an encrypted PEM never prompts on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

CryptoResult<P256SigningKey> P256SigningKey::from_scalar(ByteView scalar) {
  if (scalar.size() != kP256ScalarBytes) {
    return quarn::fail(CryptoError::invalid_private_key(
        text::fmt("P-256 private scalar must be 32 bytes, got {}", scalar.size())));
  }
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::SecretBnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!ctx || !d) return quarn::fail(CryptoError::backend(ossl::last_error()));
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order()) >= 0) {
    return quarn::fail(CryptoError::invalid_private_key("P-256 private scalar out of range"));
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto pub = public_of(d.get(), ctx.get());
  if (!pub) return quarn::fail(std::move(pub.error()));
  P256SigningKey key;
  key.scalar_ = to_secret(scalar);
  key.public_key_ = *pub;
  return key;
}

CryptoResult<P256SigningKey> P256SigningKey::generate() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto candidate = random_bytes(kP256ScalarBytes);
    if (!candidate) return quarn::fail(std::move(candidate.error()));
    auto key = from_scalar(*candidate);
    if (key) return key;
    if (key.error().kind != CryptoErrorKind::InvalidPrivateKey) return key;
  }
  return quarn::fail(CryptoError::key_generation("P-256: no scalar in range after 64 draws"));
}

CryptoResult<P256SigningKey> P256SigningKey::from_pkcs8_pem(std::string_view pem) {
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return quarn::fail(CryptoError::backend(ossl::last_error()));
  ossl::PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return quarn::fail(CryptoError::invalid_private_key("not a PKCS#8 PEM private key"));
  }
  char group[64] = {0};
  std::size_t group_len = 0;
  if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, kGroupName) != 0) {
    ERR_clear_error();
    return quarn::fail(CryptoError::invalid_private_key("PEM key is not a P-256 key"));
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
    return quarn::fail(CryptoError::invalid_private_key("PEM key holds no private scalar"));
  }
  ossl::SecretBnPtr d(raw);
  SecretBytes scalar(kP256ScalarBytes);
  if (BN_num_bytes(d.get()) > 32) return quarn::fail(CryptoError::invalid_private_key("P-256 private scalar out of range"));
  bn_to_32(d.get(), scalar.data());
  return from_scalar(scalar);
}

CryptoResult<std::string> P256SigningKey::to_pkcs8_pem() const {
  ossl::SecretBnPtr d(BN_secure_new());
  if (!d || BN_bin2bn(scalar_.data(), static_cast<int>(scalar_.size()), d.get()) == nullptr) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<&OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key_.data(), public_key_.size()) !=
          1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  std::unique_ptr<OSSL_PARAM, ossl::Deleter<&OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  ossl::PkeyPtr pkey(raw);
  // A secure memory BIO wipes its buffer when freed.
  ossl::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return quarn::fail(CryptoError::backend("empty PEM output"));
  return std::string(data, static_cast<std::size_t>(len));
}

CryptoResult<P256Signature> P256SigningKey::sign(ByteView message) const {
  auto digest = sha256(message);
  return sign_digest(digest);
}

CryptoResult<P256Signature> P256SigningKey::sign_digest(ByteView digest) const {
  if (digest.size() != 32) {
    return quarn::fail(CryptoError::signing(text::fmt("P-256 digest must be 32 bytes, got {}", digest.size())));
  }
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::SecretBnPtr x(BN_bin2bn(scalar_.data(), static_cast<int>(scalar_.size()), nullptr));
  ossl::BnPtr e(BN_bin2bn(digest.data(), 32, nullptr));
  ossl::SecretBnPtr k(BN_new()), kinv(BN_new()), tmp(BN_new());
  ossl::BnPtr r(BN_new()), s(BN_new()), rx(BN_new()), exp(BN_new());
  ossl::EcPointPtr point(EC_POINT_new(p256()));
  if (!ctx || !x || !e || !k || !kinv || !tmp || !r || !s || !rx || !exp || !point) {
    return quarn::fail(CryptoError::signing(ossl::last_error()));
  }
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  const BIGNUM* n = order();

  // RFC 6979 3.2 with qlen = hlen = 256: bits2int(h) = h, bits2octets(h) = h mod n.
  std::uint8_t x_oct[32];
  std::uint8_t h_oct[32];
  bn_to_32(x.get(), x_oct);
  ossl::BnPtr h_mod(BN_new());
  BN_nnmod(h_mod.get(), e.get(), n, ctx.get());
  bn_to_32(h_mod.get(), h_oct);

  std::uint8_t key[32];
  std::uint8_t v[32];
  std::memset(key, 0x00, sizeof key);
  std::memset(v, 0x01, sizeof v);
  SecretBytes buf;
  auto mac_into = [](std::uint8_t* out, const std::uint8_t* mac_key, ByteView data) {
    auto t = hmac_sha256(ByteView(mac_key, 32), data);
    std::memcpy(out, t.data(), 32);
    secure_wipe(t.data(), t.size());
  };
  for (std::uint8_t round : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
    buf.assign(v, v + 32);
    buf.push_back(round);
    buf.insert(buf.end(), x_oct, x_oct + 32);
    buf.insert(buf.end(), h_oct, h_oct + 32);
    mac_into(key, key, buf);
    mac_into(v, key, ByteView(v, 32));
  }

  BN_copy(exp.get(), n);
  BN_sub_word(exp.get(), 2);  // k^-1 = k^(n-2) mod n, in constant time
  P256Signature sig{};
  bool done = false;
  for (int attempt = 0; attempt < 1000 && !done; ++attempt) {
    mac_into(v, key, ByteView(v, 32));
    BN_bin2bn(v, 32, k.get());
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), n) < 0) {
      if (EC_POINT_mul(p256(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(p256(), point.get(), rx.get(), nullptr, ctx.get()) != 1) {
        return quarn::fail(CryptoError::signing(ossl::last_error()));
      }
      BN_nnmod(r.get(), rx.get(), n, ctx.get());
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (e + x r) mod n
        BN_mod_exp_mont_consttime(kinv.get(), k.get(), exp.get(), n, ctx.get(), const_cast<BN_MONT_CTX*>(order_mont()));
        BN_mod_mul(tmp.get(), x.get(), r.get(), n, ctx.get());
        BN_mod_add(tmp.get(), tmp.get(), h_mod.get(), n, ctx.get());
        BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get());
        if (!BN_is_zero(s.get())) {
          bn_to_32(r.get(), sig.data());
          bn_to_32(s.get(), sig.data() + 32);
          done = true;
          break;
        }
      }
    }
    buf.assign(v, v + 32);
    buf.push_back(0x00);
    mac_into(key, key, buf);
    mac_into(v, key, ByteView(v, 32));
  }
  secure_wipe(key, sizeof key);
  secure_wipe(v, sizeof v);
  secure_wipe(x_oct, sizeof x_oct);
  if (!done) return quarn::fail(CryptoError::signing("RFC 6979: no usable nonce"));
  return sig;
}

CryptoResult<bool> verify_ecdsa_p256(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kP256PublicKeyBytes || public_key[0] != 0x04) {
    return quarn::fail(CryptoError::invalid_public_key(text::fmt(
        "ECDSA P-256 public key must be 65 bytes of SEC1 uncompressed form, got {} bytes", public_key.size())));
  }
  if (signature.size() != kP256SignatureBytes) {
    return quarn::fail(CryptoError::invalid_signature(
        text::fmt("ECDSA P-256 signature must be 64 bytes, got {}", signature.size())));
  }
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::EcPointPtr q(EC_POINT_new(p256())), x_point(EC_POINT_new(p256()));
  if (!ctx || !q || !x_point) return quarn::fail(CryptoError::backend(ossl::last_error()));
  // oct2point refuses coordinates that are not on the curve.
  if (EC_POINT_oct2point(p256(), q.get(), public_key.data(), public_key.size(), ctx.get()) != 1) {
    ERR_clear_error();
    return quarn::fail(CryptoError::invalid_public_key("ECDSA P-256 public key is not a point on the curve"));
  }
  const BIGNUM* n = order();
  ossl::BnPtr r(BN_bin2bn(signature.data(), 32, nullptr)), s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  ossl::BnPtr w(BN_new()), u1(BN_new()), u2(BN_new()), vx(BN_new());
  if (!r || !s || !w || !u1 || !u2 || !vx) return quarn::fail(CryptoError::backend(ossl::last_error()));
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0) {
    return false;
  }
  const auto digest = sha256(message);
  ossl::BnPtr e(BN_bin2bn(digest.data(), 32, nullptr));
  if (!e || BN_mod_inverse(w.get(), s.get(), n, ctx.get()) == nullptr) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get());
  BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get());
  if (EC_POINT_mul(p256(), x_point.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  if (EC_POINT_is_at_infinity(p256(), x_point.get())) return false;
  if (EC_POINT_get_affine_coordinates(p256(), x_point.get(), vx.get(), nullptr, ctx.get()) != 1) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  BN_nnmod(vx.get(), vx.get(), n, ctx.get());
  return BN_cmp(vx.get(), r.get()) == 0;
}

}  // namespace quarn::crypto

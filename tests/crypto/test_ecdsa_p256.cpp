#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "quarn/crypto/ecdsa_p256.hpp"
#include "quarn/crypto/encoding.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

Bytes hx(std::string_view h) { return *hex_decode(h); }
Bytes str(std::string_view s) { return to_bytes(as_bytes(s)); }

constexpr const char* kRfcScalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr const char* kRfcPublic =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e"
    "9f5177a3c294d4462299";

// RFC 6979 A.2.5, SHA-256.
TEST(EcdsaP256, Rfc6979Vectors) {
  auto key = P256SigningKey::from_scalar(hx(kRfcScalar));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(key->public_key()), kRfcPublic);
  struct Case {
    const char* msg;
    const char* r;
    const char* s;
  } cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& c : cases) {
    auto sig = key->sign(str(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(*sig), std::string(c.r) + c.s) << c.msg;
    EXPECT_TRUE(*verify_ecdsa_p256(key->public_key(), str(c.msg), *sig));
    EXPECT_FALSE(*verify_ecdsa_p256(key->public_key(), str("other"), *sig));
  }
}

TEST(EcdsaP256, GenerateSignVerifyDeterministic) {
  auto key = P256SigningKey::generate();
  ASSERT_TRUE(key);
  const auto msg = str("hello");
  auto s1 = key->sign(msg);
  auto s2 = key->sign(msg);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_TRUE(*verify_ecdsa_p256(key->public_key(), msg, *s1));
  for (std::size_t i = 0; i < 64; i += 9) {
    auto bad = *s1;
    bad[i] ^= 0x80;
    EXPECT_FALSE(*verify_ecdsa_p256(key->public_key(), msg, bad)) << i;
  }
}

TEST(EcdsaP256, Pkcs8PemRoundTrip) {
  auto key = P256SigningKey::from_scalar(hx(kRfcScalar));
  ASSERT_TRUE(key);
  auto pem = key->to_pkcs8_pem();
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto back = P256SigningKey::from_pkcs8_pem(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex_encode(back->scalar()), kRfcScalar);
  EXPECT_EQ(back->public_key(), key->public_key());
}

TEST(EcdsaP256, PemRefusals) {
  EXPECT_EQ(P256SigningKey::from_pkcs8_pem("not a pem").error().message,
            "Invalid private key: not a PKCS#8 PEM private key");
  // A key on another curve.
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1");
  ASSERT_NE(other, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(other);
  EXPECT_EQ(P256SigningKey::from_pkcs8_pem(pem).error().message,
            "Invalid private key: PEM key is not a P-256 key");
}

TEST(EcdsaP256, ScalarAndKeyRefusals) {
  EXPECT_FALSE(P256SigningKey::from_scalar(Bytes(32, 0)));
  EXPECT_FALSE(P256SigningKey::from_scalar(Bytes(32, 0xff)));  // above n
  EXPECT_EQ(P256SigningKey::from_scalar(Bytes(31, 1)).error().message,
            "Invalid private key: P-256 private scalar must be 32 bytes, got 31");
  const auto pub = hx(kRfcPublic);
  Bytes off_curve = pub;
  off_curve[64] ^= 1;
  EXPECT_EQ(verify_ecdsa_p256(off_curve, str("m"), Bytes(64, 1)).error().message,
            "Invalid public key: ECDSA P-256 public key is not a point on the curve");
  EXPECT_EQ(verify_ecdsa_p256(ByteView(pub).first(33), str("m"), Bytes(64, 1)).error().kind,
            CryptoErrorKind::InvalidPublicKey);
  EXPECT_EQ(verify_ecdsa_p256(pub, str("m"), Bytes(70, 1)).error().message,
            "Invalid signature: ECDSA P-256 signature must be 64 bytes, got 70");
  EXPECT_FALSE(*verify_ecdsa_p256(pub, str("m"), Bytes(64, 0)));
}

TEST(EcdsaP256, WycheproofP1363) {
  const auto root = wycheproof::load("ecdsa_secp256r1_sha256_p1363_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto& group, const auto& t) {
    const auto pub = group["publicKey"]["uncompressed"].hex();
    auto r = verify_ecdsa_p256(pub, t["msg"].hex(), t["sig"].hex());
    EXPECT_EQ(r.value_or(false), t["result"].str() == "valid");
  });
  EXPECT_EQ(n, 262u);
}

}  // namespace

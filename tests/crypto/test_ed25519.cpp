#include <gtest/gtest.h>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

Bytes hx(std::string_view h) { return *hex_decode(h); }

struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const auto seed = hx(c.seed);
    auto pub = ed25519_public_from_seed(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(hex_encode(*pub), c.pub);
    auto sig = ed25519_sign(seed, hx(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(*sig), c.sig);
    EXPECT_TRUE(*verify_ed25519(*pub, hx(c.msg), *sig));
    EXPECT_TRUE(*verify_ed25519_strict(*pub, hx(c.msg), *sig));
    EXPECT_FALSE(*verify_ed25519(*pub, Bytes{0x01}, *sig));
  }
}

TEST(Ed25519, GenerateSignVerify) {
  auto kp = ed25519_generate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->seed.size(), 32u);
  const Bytes msg{1, 2, 3};
  auto sig = ed25519_sign(kp->seed, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(*verify_ed25519(kp->public_key, msg, *sig));
}

TEST(Ed25519, LengthAndPointErrors) {
  const auto pub = hx(kRfc8032[0].pub);
  const auto sig = hx(kRfc8032[0].sig);
  struct Case {
    Bytes pub;
    Bytes sig;
    const char* error;
  } cases[] = {
      {Bytes(31, 1), sig, "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
      {Bytes(33, 1), sig, "Invalid public key: Ed25519 public key must be 32 bytes, got 33"},
      {pub, Bytes(63, 1), "Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
      {pub, Bytes{}, "Invalid signature: Ed25519 signature must be 64 bytes, got 0"},
      // y = 2 has no x on the curve.
      {hx("0200000000000000000000000000000000000000000000000000000000000000"), sig,
       "Invalid public key: Ed25519 public key is not a valid point encoding"},
      // y >= p never decodes.
      {hx("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), sig,
       "Invalid public key: Ed25519 public key is not a valid point encoding"},
      // x = 0 with the sign bit set (the identity, "negative") does not decode either.
      {hx("0100000000000000000000000000000000000000000000000000000000000080"), sig,
       "Invalid public key: Ed25519 public key is not a valid point encoding"},
  };
  for (const auto& c : cases) {
    auto r = verify_ed25519(c.pub, Bytes{}, c.sig);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    auto s = verify_ed25519_strict(c.pub, Bytes{}, c.sig);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message, c.error);
  }
  EXPECT_EQ(ed25519_sign(Bytes(31, 0), Bytes{}).error().message,
            "Invalid private key: Ed25519 seed must be 32 bytes, got 31");
}

TEST(Ed25519, SmallOrderEncodings) {
  const char* small[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      // non-canonical variants: x = 0 with the sign bit, and y + p
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* s : small) EXPECT_TRUE(ed25519_is_small_order_encoding(hx(s))) << s;
  EXPECT_FALSE(ed25519_is_small_order_encoding(hx(kRfc8032[0].pub)));
  EXPECT_FALSE(ed25519_is_small_order_encoding(hx(kRfc8032[1].pub)));
}

TEST(Ed25519, StrictRefusals) {
  const auto identity = hx("0100000000000000000000000000000000000000000000000000000000000000");
  // The identity key with R = identity and S = 0 satisfies the cofactorless equation for any message.
  Bytes forged = identity;
  forged.resize(64, 0);
  for (const char* m : {"", "pay mallory"}) {
    const auto msg = to_bytes(as_bytes(m));
    EXPECT_FALSE(*verify_ed25519_strict(identity, msg, forged));
    EXPECT_FALSE(*verify_ed25519(identity, msg, forged));
  }
  // S + L: the same signature with a non-canonical scalar.
  const auto pub = hx(kRfc8032[0].pub);
  auto sig = hx(kRfc8032[0].sig);
  const auto order = hx("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(*verify_ed25519_strict(pub, Bytes{}, sig));
  EXPECT_FALSE(*verify_ed25519(pub, Bytes{}, sig));
  // A small-order R is refused by the strict check before any arithmetic.
  Bytes small_r = hx(kRfc8032[0].sig);
  std::copy(identity.begin(), identity.end(), small_r.begin());
  EXPECT_FALSE(*verify_ed25519_strict(pub, Bytes{}, small_r));
}

TEST(Ed25519, Wycheproof) {
  const auto root = wycheproof::load("ed25519_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto& group, const auto& t) {
    const auto pub = group["publicKey"]["pk"].hex();
    const auto msg = t["msg"].hex();
    const auto sig = t["sig"].hex();
    const bool expect_valid = t["result"].str() == "valid";
    for (auto verify : {&verify_ed25519, &verify_ed25519_strict}) {
      auto r = verify(pub, msg, sig);
      EXPECT_EQ(r.value_or(false), expect_valid);
    }
  });
  EXPECT_EQ(n, 151u);
}

}  // namespace

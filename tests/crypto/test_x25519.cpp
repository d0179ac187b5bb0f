/*
 * Checks key derivation and agreement against known answers, fresh key pairs, inputs that must be
 * refused, and a whole vector file. The fixed vectors pin the exact output bytes, while the
 * generated pairs only show that both sides reach the same secret. The last test reads its cases
 * through the wycheproof helper, derives once per case and lets the expected secret decide whether
 * success or refusal is right.
 */
#include <gtest/gtest.h>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/x25519.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

// The decode result is dereferenced without a check, so h must be valid hex.
Bytes hx(std::string_view h) { return *hex_decode(h); }

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hx("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_private(alice);
  auto bob_pub = x25519_public_from_private(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex_encode(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519_derive(alice, *bob_pub);
  auto k2 = x25519_derive(bob, *alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex_encode(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519, GenerateAndAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(*x25519_public_from_private(a->private_key), a->public_key);
  EXPECT_EQ(*x25519_derive(a->private_key, b->public_key), *x25519_derive(b->private_key, a->public_key));
}

TEST(X25519, Refusals) {
  // Any 32-byte key would do here: clamping makes the scalar a multiple of 8, which sends every
  // point of small order to zero.
  const Bytes priv(32, 7);
  auto zero = x25519_derive(priv, Bytes(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "Key agreement failed: X25519 shared secret is all zero");
  // A point of order 8 gives zero as well.
  auto low = x25519_derive(priv, hx("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));
  EXPECT_FALSE(low);
  // Each length case keeps the other argument at 32 bytes, so the message can only come from the
  // short one.
  EXPECT_EQ(x25519_derive(priv, Bytes(31, 9)).error().message,
            "Invalid public key: X25519 public key must be 32 bytes, got 31");
  EXPECT_EQ(x25519_derive(Bytes(16, 1), Bytes(32, 9)).error().message,
            "Invalid private key: X25519 private key must be 32 bytes, got 16");
}

// "acceptable" cases (twist points, non-canonical u) must either agree with the vector or, when the
// shared secret is all zero, be refused.
TEST(X25519, Wycheproof) {
  const auto root = wycheproof::load("x25519_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    const auto shared = t["shared"].hex();
    auto r = x25519_derive(t["private"].hex(), t["public"].hex());
    const bool zero = shared == Bytes(32, 0);
    if (zero) {
      EXPECT_FALSE(r);
    } else {
      // Inside the lambda a failed ASSERT leaves only this case; the walk goes on with the next.
      ASSERT_TRUE(r);
      EXPECT_EQ(to_bytes(*r), shared);
    }
  });
  // Pins the number of cases, so a file that reads as empty or short can't pass unnoticed.
  EXPECT_EQ(n, 518u);
}

}  // namespace

// The prepared Ed25519 verifier answers exactly as verify_ed25519_strict does for its key: the same
// value, or the same error text, over valid and refused signatures and every kind of bad key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/ed25519_verifier.hpp"
#include "quarn/crypto/encoding.hpp"
#include "wycheproof.hpp"

namespace quarn::crypto {
namespace {

Bytes verifier_hex(std::string_view h) { return *hex_decode(h); }

std::string outcome(const CryptoResult<bool>& r) {
  if (!r) return "error: " + r.error().message;
  return *r ? "valid" : "invalid";
}

// Every (message, signature) under the key, through both, twice through the same verifier (a
// verifier is reused across calls).
void expect_same(const Bytes& pub, const std::vector<std::pair<Bytes, Bytes>>& calls) {
  Ed25519StrictVerifier verifier(pub);
  EXPECT_EQ(verifier.public_key(), pub);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [msg, sig] : calls) {
      EXPECT_EQ(outcome(verifier.verify(msg, sig)), outcome(verify_ed25519_strict(pub, msg, sig)))
          << "key " << hex_encode(pub) << " sig " << hex_encode(sig) << " msg " << hex_encode(msg);
    }
  }
}

TEST(Ed25519StrictVerifier, AgreesWithTheFreeFunctionOnGeneratedKeys) {
  for (int k = 0; k < 4; ++k) {
    auto kp = ed25519_generate();
    ASSERT_TRUE(kp);
    const Bytes pub(kp->public_key.begin(), kp->public_key.end());
    std::vector<std::pair<Bytes, Bytes>> calls;
    for (const std::string& text : std::vector<std::string>{"", "a", "{\"k\":\"v\"}", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91", std::string(5000, 'x')}) {
      const Bytes msg(text.begin(), text.end());
      auto sig = ed25519_sign(kp->seed, msg);
      ASSERT_TRUE(sig);
      Bytes good(sig->begin(), sig->end());
      calls.emplace_back(msg, good);
      // Another message, a flipped bit in R and in S, S + L, a small-order R, wrong lengths.
      Bytes other = msg;
      other.push_back('!');
      calls.emplace_back(other, good);
      Bytes flipped_r = good;
      flipped_r[3] ^= 0x10;
      calls.emplace_back(msg, flipped_r);
      Bytes flipped_s = good;
      flipped_s[40] ^= 0x01;
      calls.emplace_back(msg, flipped_s);
      Bytes s_plus_l = good;
      const Bytes order = verifier_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
      unsigned carry = 0;
      for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
        s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
      }
      calls.emplace_back(msg, s_plus_l);
      Bytes small_r = good;
      std::fill(small_r.begin(), small_r.begin() + 32, 0);
      small_r[0] = 1;
      calls.emplace_back(msg, small_r);
      calls.emplace_back(msg, Bytes(good.begin(), good.begin() + 63));
      Bytes longer = good;
      longer.push_back(0);
      calls.emplace_back(msg, longer);
      calls.emplace_back(msg, Bytes{});
      calls.emplace_back(msg, Bytes(64, 0xff));
    }
    expect_same(pub, calls);
  }
}

TEST(Ed25519StrictVerifier, AgreesWithTheFreeFunctionOnBadKeys) {
  const Bytes sig = verifier_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
      "5141438e7a100b");
  const std::vector<Bytes> keys = {
      Bytes{},
      Bytes(31, 1),
      Bytes(33, 1),
      // y = 2 has no x on the curve; y >= p; x = 0 with the sign bit set.
      verifier_hex("0200000000000000000000000000000000000000000000000000000000000000"),
      verifier_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      verifier_hex("0100000000000000000000000000000000000000000000000000000000000080"),
      // Small order, canonical and not.
      verifier_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      verifier_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      verifier_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      verifier_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      // The RFC 8032 key of the signature above, and one byte off it.
      verifier_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
      verifier_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511b"),
  };
  Bytes forged = verifier_hex("0100000000000000000000000000000000000000000000000000000000000000");
  forged.resize(64, 0);
  for (const Bytes& pub : keys) {
    expect_same(pub, {{Bytes{}, sig}, {Bytes{'r'}, sig}, {Bytes{}, forged}, {Bytes{}, Bytes(63, 1)}, {Bytes{}, Bytes{}}});
  }
}

TEST(Ed25519StrictVerifier, AgreesWithTheFreeFunctionOnWycheproof) {
  const auto root = wycheproof::load("ed25519_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto& group, const auto& t) {
    const auto pub = group["publicKey"]["pk"].hex();
    const auto msg = t["msg"].hex();
    const auto sig = t["sig"].hex();
    Ed25519StrictVerifier verifier(pub);
    auto prepared = verifier.verify(msg, sig);
    EXPECT_EQ(outcome(prepared), outcome(verify_ed25519_strict(pub, msg, sig)));
    EXPECT_EQ(prepared.value_or(false), t["result"].str() == "valid");
  });
  EXPECT_EQ(n, 151u);
}

}  // namespace
}  // namespace quarn::crypto

#include <gtest/gtest.h>

#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/encoding.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

const Bytes kKey(32, 0x11);
const Bytes kNonce(12, 0x22);

Bytes str(std::string_view s) { return to_bytes(as_bytes(s)); }

TEST(Aes256Gcm, RoundTripWithAndWithoutAad) {
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes pt(len, 0x5a);
    auto sealed = aes256gcm_seal(kKey, kNonce, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), len + 16);
    auto opened = aes256gcm_open(kKey, kNonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_bytes(*opened), pt);

    auto sealed_aad = aes256gcm_seal(kKey, kNonce, pt, str("blob-name"));
    ASSERT_TRUE(sealed_aad);
    EXPECT_TRUE(aes256gcm_open(kKey, kNonce, *sealed_aad, str("blob-name")));
    EXPECT_FALSE(aes256gcm_open(kKey, kNonce, *sealed_aad, str("other-name")));
    EXPECT_FALSE(aes256gcm_open(kKey, kNonce, *sealed_aad));
  }
}

TEST(Aes256Gcm, RefusalsAndTheirTexts) {
  auto sealed = *aes256gcm_seal(kKey, kNonce, str("secret value"));
  const std::string open_failed =
      "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)";
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes tampered = sealed;
    tampered[i] ^= 0x01;
    auto r = aes256gcm_open(kKey, kNonce, tampered);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message, open_failed);
    EXPECT_EQ(r.error().kind, CryptoErrorKind::Aead);
  }
  EXPECT_EQ(aes256gcm_open(kKey, kNonce, Bytes(15, 0)).error().message, open_failed);
  EXPECT_EQ(aes256gcm_open(kKey, kNonce, ByteView(sealed).first(sealed.size() - 1)).error().message, open_failed);
  EXPECT_EQ(aes256gcm_open(Bytes(32, 0x12), kNonce, sealed).error().message, open_failed);
  EXPECT_EQ(aes256gcm_open(Bytes(16, 0x11), kNonce, sealed).error().message,
            "AES-256-GCM decrypt failed: AES-256-GCM key initialization failed");
  EXPECT_EQ(aes256gcm_seal(Bytes(31, 0x11), kNonce, str("x")).error().message,
            "AES-256-GCM encrypt failed: AES-256-GCM key initialization failed");
  EXPECT_EQ(aes256gcm_seal(kKey, Bytes(16, 0), str("x")).error().message,
            "AES-256-GCM encrypt failed: AES-256-GCM key initialization failed");
  EXPECT_EQ(fmt_crypto_error(aes256gcm_open(kKey, kNonce, Bytes{}).error()), open_failed);
}

// Only 256-bit keys with 96-bit nonces are ours; other nonce sizes must be refused.
TEST(Aes256Gcm, Wycheproof) {
  const auto root = wycheproof::load("aes_gcm_test.json");
  std::size_t checked = 0;
  wycheproof::for_each_test(root, [&](const auto& group, const auto& t) {
    if (group["keySize"].num() != 256 || group["tagSize"].num() != 128) return;
    const auto key = t["key"].hex();
    const auto iv = t["iv"].hex();
    const auto aad = t["aad"].hex();
    const auto msg = t["msg"].hex();
    Bytes sealed = t["ct"].hex();
    const auto tag = t["tag"].hex();
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    if (group["ivSize"].num() != 96) {
      EXPECT_FALSE(aes256gcm_open(key, iv, sealed, aad));
      return;
    }
    ++checked;
    auto opened = aes256gcm_open(key, iv, sealed, aad);
    if (t["result"].str() == "valid") {
      ASSERT_TRUE(opened);
      EXPECT_EQ(to_bytes(*opened), msg);
      auto again = aes256gcm_seal(key, iv, msg, aad);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, sealed);
    } else {
      EXPECT_FALSE(opened);
    }
  });
  EXPECT_GT(checked, 40u);
}

}  // namespace

/*
 * Checks SHA-256 and the constructions built on it, HMAC, HKDF and PBKDF2, against published
 * vectors. Each Wycheproof test loads a JSON file, runs a lambda per vector and then compares the
 * number of vectors, so a file that is cut short or skipped cannot pass silently. PBKDF2 is also
 * compared with OpenSSL over chosen lengths. Limits such as the longest HKDF output are probed on
 * both sides of the edge.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

// The decoded result is used without a check, so the literals passed in must be valid hex.
Bytes hx(std::string_view h) { return *hex_decode(h); }
Bytes str(std::string_view s) { return to_bytes(as_bytes(s)); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(str("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(str("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShot) {
  const Bytes msg = str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // The message is 56 bytes, so steps of 7 include both 0 and 56, where one of the two updates
  // gets an empty view.
  for (std::size_t cut = 0; cut <= msg.size(); cut += 7) {
    Sha256 h;
    h.update(ByteView(msg).first(cut)).update(ByteView(msg).subspan(cut));
    EXPECT_EQ(h.finish(), sha256(msg));
  }
  // Text can be fed directly, and the split must not matter: "a" then "bc" gives the digest of
  // "abc".
  Sha256 h;
  h.update("a").update("bc");
  EXPECT_EQ(hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes(131, 0xaa), str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
}

TEST(HmacSha256, Wycheproof) {
  const auto root = wycheproof::load("hmac_sha256_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto& group, const auto& t) {
    // The file gives the tag size in bits, so 128 means comparing the first 16 bytes of the
    // 32-byte MAC.
    const auto tag_bytes = static_cast<std::size_t>(group["tagSize"].num() / 8);
    const auto mac = hmac_sha256(t["key"].hex(), t["msg"].hex());
    const auto expected = t["tag"].hex();
    // A tag of the wrong length is already a mismatch. Vectors marked invalid must come out as no
    // match, not as an error.
    const bool match = expected.size() == tag_bytes &&
                       constant_time_equal(ByteView(mac).first(tag_bytes), expected);
    EXPECT_EQ(match, t["result"].str() == "valid");
  });
  EXPECT_EQ(n, 174u);
}

TEST(HkdfSha256, Rfc5869) {
  // A.1
  auto prk = hkdf_sha256_extract(hx("000102030405060708090a0b0c"), Bytes(22, 0x0b));
  EXPECT_EQ(hex_encode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take one whole 32-byte digest and 10 bytes of a second, so the chaining between
  // blocks is tested too.
  auto okm = hkdf_sha256(Bytes(22, 0x0b), hx("000102030405060708090a0b0c"), hx("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A.3: empty salt and info
  okm = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, RefusesTooLongOutput) {
  // HKDF numbers its output blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in
  // all, are the most it can give. One byte more would need block 256.
  EXPECT_TRUE(hkdf_sha256(Bytes(32, 1), {}, {}, 255 * 32));
  auto r = hkdf_sha256(Bytes(32, 1), {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoErrorKind::KeyDerivation);
}

TEST(HkdfSha256, Wycheproof) {
  const auto root = wycheproof::load("hkdf_sha256_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    auto okm = hkdf_sha256(t["ikm"].hex(), t["salt"].hex(), t["info"].hex(), static_cast<std::size_t>(t["size"].num()));
    if (t["result"].str() == "valid") {
      // A failed ASSERT returns from the lambda alone, not from the test, which is why the lambda
      // must return void.
      ASSERT_TRUE(okm);
      EXPECT_EQ(hex_encode(*okm), t["okm"].str());
    } else {
      EXPECT_FALSE(okm);
    }
  });
  EXPECT_EQ(n, 86u);
}

TEST(Pbkdf2HmacSha256, Wycheproof) {
  const auto root = wycheproof::load("pbkdf2_hmacsha256_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    auto dk = pbkdf2_hmac_sha256(t["password"].hex(), t["salt"].hex(),
                                 static_cast<std::uint32_t>(t["iterationCount"].num()),
                                 static_cast<std::size_t>(t["dkLen"].num()));
    ASSERT_TRUE(dk);
    EXPECT_EQ(hex_encode(*dk), t["dk"].str());
  });
  EXPECT_EQ(n, 60u);
}

// OpenSSL's own PBKDF2 as the reference, over the edges of the key schedule (an empty password, one
// of exactly a block, one longer than a block and so hashed first), of the salt, and of the output
// (less than, exactly and more than one digest), and once at the secrets store's iteration count.
TEST(Pbkdf2HmacSha256, MatchesOpenSsl) {
  struct Case {
    std::size_t password, salt, length;
    std::uint32_t iters;
  } cases[] = {
      {0, 0, 32, 1},    {1, 1, 1, 2},     {32, 32, 32, 1000}, {63, 16, 33, 3},       {64, 16, 64, 5},
      {65, 0, 100, 7},  {200, 300, 31, 2}, {32, 32, 32, 600000},
  };
  for (const auto& c : cases) {
    Bytes password(c.password), salt(c.salt);
    for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Counts down from 255 and wraps, so byte 256 of the 300-byte salt is 255 again.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(255 - i);
    Bytes want(c.length);
    // OpenSSL returns 1 on success. Without this check a failed call would leave a meaningless
    // reference in want.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                salt.data(), static_cast<int>(salt.size()), static_cast<int>(c.iters), EVP_sha256(),
                                static_cast<int>(want.size()), want.data()),
              1);
    auto got = pbkdf2_hmac_sha256(password, salt, c.iters, c.length);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex_encode(*got), hex_encode(want))
        << "password " << c.password << " salt " << c.salt << " length " << c.length << " iters " << c.iters;
  }
}

TEST(Pbkdf2HmacSha256, RefusesZeroIterations) {
  // Zero iterations must be an error, not a key derived with no work.
  auto r = pbkdf2_hmac_sha256(str("pw"), str("salt"), 0, 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pbkdf2_hmac_sha256: iters must be > 0");
}

}  // namespace

// Federation codes and named symmetric keys.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quarn/crypto/hash.hpp"
#include "quarn/verify/fedcode.hpp"

namespace verify = quarn::verify;
namespace crypto = quarn::crypto;
namespace keyring = quarn::keyring;

TEST(Fedcode, GoldenExamples) {
  // A code is the slug of the name, a hyphen and ten characters derived from the key bytes. An
  // empty slug is replaced by "id", and empty key bytes still give a full ten characters.
  const auto abc = crypto::as_bytes("abc");
  EXPECT_EQ(verify::derive_fedcode("Alice's Agent", abc), "alice-s-agent-xj4bnp4pah");
  EXPECT_EQ(verify::derive_fedcode("", abc), "id-xj4bnp4pah");
  EXPECT_EQ(verify::derive_fedcode("  Node 7  ", {}), "node-7-4oymiquy7q");
}

TEST(Fedcode, SlugTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Caf\xC3\xA9", "caf"},      {"--x--", "x"},         {"a--b", "a-b"},           {"Agent 007", "agent-007"},
      {"   ", ""},                 {"!?.", ""},            {"\xC3\xA9\xC3\xA8", ""},   {"\xC3\xA9x", "x"},
      {"\xE2\x84\xAA" "elvin", "kelvin"}, {"\xC4\xB0stanbul", "i-stanbul"}, {"ABC def", "abc-def"},
  };
  for (auto [name, slug] : cases) EXPECT_EQ(verify::fedcode_slug(name), slug) << name;
  EXPECT_EQ(verify::derive_fedcode("   ", crypto::as_bytes("abc")), "id-xj4bnp4pah");
}

TEST(Fedcode, CodeDependsOnKeyOnly) {
  const auto a = verify::derive_fedcode("n1", crypto::as_bytes("key-a"));
  const auto b = verify::derive_fedcode("n1", crypto::as_bytes("key-b"));
  const auto c = verify::derive_fedcode("n2", crypto::as_bytes("key-a"));
  // Skipping three characters removes "n1-" or "n2-" and leaves the ten that come from the key,
  // hence a total size of 13.
  EXPECT_NE(a.substr(3), b.substr(3));
  EXPECT_EQ(a.substr(3), c.substr(3));
  EXPECT_EQ(a.size(), 13u);
}

namespace {

class MapStorage final : public keyring::SecureBlobStorage {
 public:
  // The transparent comparator lets find and contains take a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> blobs;
  bool is_hardware_backed() const override { return false; }
  keyring::KeyringResult<bool> exists(std::string_view n) const override { return blobs.contains(n); }
  keyring::KeyringResult<void> store(std::string_view n, crypto::ByteView d) override {
    blobs[std::string(n)] = std::string(d.begin(), d.end());
    return {};
  }
  keyring::KeyringResult<crypto::SecretBytes> load(std::string_view n) const override {
    auto it = blobs.find(n);
    if (it == blobs.end()) return quarn::fail(keyring::KeyringError::key_not_found(std::string(n)));
    return crypto::to_secret(crypto::as_bytes(it->second));
  }
  // Removing a name that is not stored succeeds, whereas loading one is an error.
  keyring::KeyringResult<void> remove(std::string_view n) override {
    blobs.erase(std::string(n));
    return {};
  }
};

}  // namespace

TEST(DeriveSymmetricKey, DeterministicAndSeparated) {
  MapStorage s;
  s.blobs["m"] = "master secret";
  s.blobs["n"] = "other secret";
  auto k1 = verify::derive_symmetric_key(s, "m", crypto::as_bytes("ctx"));
  auto k2 = verify::derive_symmetric_key(s, "m", crypto::as_bytes("ctx"));
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *verify::derive_symmetric_key(s, "m", crypto::as_bytes("ctx2")));
  EXPECT_NE(*k1, *verify::derive_symmetric_key(s, "n", crypto::as_bytes("ctx")));
  // Repeats the derivation by hand: the stored secret, the fixed tag, then the caller's context,
  // for 32 bytes. A change to the tag or to the roles of the inputs would change derived keys, and
  // this comparison would catch it.
  auto expect = crypto::hkdf_sha256(crypto::as_bytes("master secret"), crypto::as_bytes("QUARN-fedcode-kdf-tag-v02"),
                                    crypto::as_bytes("ctx"), 32);
  EXPECT_EQ(*k1, *expect);

  // The storage error comes through as a Keyring error, with its own text kept after the prefix.
  auto missing = verify::derive_symmetric_key(s, "absent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), verify::VerifyError::Kind::Keyring);
  EXPECT_EQ(missing.error().display(),
            "Keyring error: " + keyring::KeyringError::key_not_found("absent").display());
}

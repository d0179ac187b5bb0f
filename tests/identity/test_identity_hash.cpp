// The identity_hash byte layout and the aggregate's JSON form.
#include <gtest/gtest.h>

#include <string>

#include "identity/aggregate.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::identity {
namespace {

// Pins three contracts: the bytes that compute_identity_hash digests, the JSON text of an
// aggregate, and the check of a transport key pair. Each hash field is rebuilt here by hand as
// label, zero byte, then either a zero byte for an absent value or a 1 byte, the length as eight
// bytes with the lowest first, and the value. The fields follow a fixed prefix in a fixed order,
// so the expected digest is reached without the function under test.
std::string role(std::string_view label, const std::optional<std::string>& v) {
  std::string out(label);
  out.push_back('\0');
  if (!v) {
    out.push_back('\0');
    return out;
  }
  out.push_back('\x01');
  std::uint64_t n = v->size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + *v;
}

TEST(IdentityHash, MatchesTheDocumentedByteString) {
  const std::string ed(44, 'E');
  const std::string kx(44, 'X');
  const std::string kk(1580, 'K');
  // The explicit counts 27 and 4 keep the zero bytes; a string built from the bare literal would
  // end at the first of them.
  std::string expected = std::string("LocalIdentityAggregate:v1.0", 27) + std::string(1, '\0') + std::string("\x01\0\0\0", 4);
  expected += role("sign.ed25519", ed) + role("sign.ml_dsa_65", std::nullopt) + role("ret.x25519", std::nullopt) +
              role("ret.ed25519", std::nullopt) + role("kem.x25519", kx) + role("kem.ml_kem_768", kk);
  // Spot checks of the example in words: 0x2C length for 44 characters, 0x062C for 1580.
  EXPECT_NE(expected.find(std::string("sign.ed25519\0\x01\x2C\0\0\0\0\0\0\0", 22)), std::string::npos);
  // 24 bytes are compared: 14 of label, the zero byte, the presence byte and 8 of length. Low byte
  // first, 0x2C + 0x06 * 256 = 44 + 1536 = 1580.
  EXPECT_NE(expected.find(std::string("kem.ml_kem_768\0\x01\x2C\x06\0\0\0\0\0\0", 24)), std::string::npos);
  EXPECT_EQ(compute_identity_hash(ed, std::nullopt, std::nullopt, std::nullopt, kx, kk),
            crypto::sha256_hex(crypto::as_bytes(expected)));
}

TEST(IdentityHash, EveryRoleCounts) {
  const std::string base = compute_identity_hash("a", std::nullopt, std::nullopt, std::nullopt, "b", "c");
  // An empty value is not an absent one: it adds a 1 byte and eight zero length bytes where an
  // absent one adds a single zero byte.
  EXPECT_NE(base, compute_identity_hash("a", std::string(), std::nullopt, std::nullopt, "b", "c"));
  EXPECT_NE(base, compute_identity_hash("a", std::nullopt, std::string("x"), std::string("y"), "b", "c"));
  // The same two values under swapped labels must hash differently, since each is bound to its own
  // label.
  EXPECT_NE(compute_identity_hash("a", std::nullopt, std::string("x"), std::string("y"), "b", "c"),
            compute_identity_hash("a", std::nullopt, std::string("y"), std::string("x"), "b", "c"));
  EXPECT_EQ(base.size(), 64u);
}

TEST(AggregateJson, KeysInOrderAndNullsWritten) {
  LocalIdentityAggregate a;
  a.key_id = "node \"one\"";
  a.ed25519_pubkey_b64 = "E";
  a.content_x25519_pubkey_b64 = "X";
  a.content_ml_kem_768_pubkey_b64 = "K";
  a.identity_hash = "h";
  a.evaluated_at_unix_ms = 1700000000123;
  EXPECT_EQ(to_json(a),
            "{\"aggregate_version\":1,\"key_id\":\"node \\\"one\\\"\",\"pqc_key_id\":null,\"ed25519_pubkey_b64\":\"E\","
            "\"ml_dsa_65_pubkey_b64\":null,\"reticulum_x25519_pubkey_b64\":null,\"reticulum_ed25519_pubkey_b64\":null,"
            "\"content_x25519_pubkey_b64\":\"X\",\"content_ml_kem_768_pubkey_b64\":\"K\",\"did_key\":null,"
            "\"identity_hash\":\"h\",\"evaluated_at_unix_ms\":1700000000123}");
}

TEST(TransportKeys, BothOrNeitherThenStrictBase64OfThirtyTwoBytes) {
  const std::string good = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_TRUE(check_transport_keys(std::nullopt, std::nullopt));
  EXPECT_TRUE(check_transport_keys(std::string_view(good), std::string_view(good)));
  auto one = check_transport_keys(std::string_view(good), std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message,
            "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
            "transport_x25519_b64 / transport_ed25519_b64)");
  // An empty string counts as given, so the pair rule passes and the length check is the one that
  // refuses it.
  auto empty = check_transport_keys(std::string_view(""), std::string_view(good));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "local_identity_aggregate: transport x25519 is 0 bytes, expected 32");
  auto bad = check_transport_keys(std::string_view(good), std::string_view("!!!!"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("local_identity_aggregate: transport ed25519 base64: "));
}

}  // namespace
}  // namespace quarn::identity

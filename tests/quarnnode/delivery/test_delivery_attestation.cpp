// The delivery-attestation record without storage: its signed bytes and row hash against vectors
// computed independently, the millisecond field around the epoch, the strict Base64 members, the
// transport words and the JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/delivery/attestation.hpp"

namespace quarn::quarnnode::delivery {
namespace {

// Most tests build an attestation in memory with `record`, change a field on a copy where needed,
// and compare what `signed_bytes` and `row_hash` give. The two outputs cover different things: the
// signed bytes hold the instant in whole milliseconds and leave the signatures out, while the row
// hash tells microseconds apart and takes in the post-quantum signature. The remaining tests call
// the Base64 decoders, the transport parser and the JSON reader and writer directly. No test
// depends on another or on shared state, so they run in any order.
std::string b64(const crypto::Bytes& b) { return crypto::base64_encode(b); }

// Each byte equals its index, so a truncated or shifted copy differs from the right one, which a
// constant fill would hide. The cast would wrap from 256 on; the longest use here is 65 bytes.
crypto::Bytes counting(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Fills everything but the optional post-quantum signature, which stays unset until a test assigns
// it. `received_at` must be valid RFC 3339, as the parse result is dereferenced unchecked. The id
// and the key texts are taken as they are, so callers can pass values that are no UUID or no
// Base64.
DeliveryAttestation record(std::string id, std::string peer, std::string pubkey, std::string received_at,
                           TransportId transport) {
  DeliveryAttestation a;
  a.announcement_id = std::move(id);
  a.announcement_canonical_hash_base64 = b64(counting(32));
  a.peer_key_id = std::move(peer);
  a.peer_pubkey_ed25519_base64 = std::move(pubkey);
  a.received_at = *json::parse_rfc3339(received_at);
  a.transport_id = transport;
  // A filler of the right length, not a real signature over the record.
  a.signature_classical_base64 = b64(crypto::Bytes(64, 0x11));
  return a;
}

// One vector: the input record with the exact length, lower-case hex and row hash it must give. A
// change to either format breaks these values, and with them the agreement with signatures and
// hashes already made.
struct Golden {
  const char* name;
  DeliveryAttestation attestation;
  std::size_t length;
  const char* signed_hex;
  const char* row_hash;
};

TEST(DeliveryAttestation, SignedBytesAndRowHashMatchGoldenVectors) {
  const Golden cases[] = {
      {"999 ms after the epoch",
       record("00000000-0000-4000-8000-000000000001", "peer-a", "AAAA", "1970-01-01T00:00:00.999Z",
              TransportId::TcpTls),
       159,
       "717561726e2d656467652d64656c69766572792d6174746573746174696f6e2d7631000000000000002430303030303030302d3030"
       "30302d343030302d383030302d303030303030303030303031000102030405060708090a0b0c0d0e0f101112131415161718191a1b"
       "1c1d1e1f0000000000000006706565722d6100000000000000044141414100000000000003e700000000000000077463705f746c73",
       "6a7ee92e44bde411b9097c17e436576566becbab0f9d060a245d6cd10f9e1d15"},
      {"half a millisecond before the epoch, empty peer key id, non-ASCII key text",
       record("00000000-0000-4000-8000-000000000001", "", "k\xC3\xA9y", "1969-12-31T23:59:59.9995Z",
              TransportId::Reticulum),
       155,
       "717561726e2d656467652d64656c69766572792d6174746573746174696f6e2d7631000000000000002430303030303030302d3030"
       "30302d343030302d383030302d303030303030303030303031000102030405060708090a0b0c0d0e0f101112131415161718191a1b"
       "1c1d1e1f000000000000000000000000000000046bc3a979ffffffffffffffff00000000000000097265746963756c756d",
       "7b1832489dd0f628373eb984d91f46ec3a16153f0226fb6e467c3cc5d0bc29a2"},
      {"braced id as received, offset and nanoseconds",
       record("{00000000-0000-4000-8000-00000000000A}", "peer-b", "x", "2026-05-27T08:00:00.123456789+02:00",
              TransportId::HttpOverTls),
       164,
       "717561726e2d656467652d64656c69766572792d6174746573746174696f6e2d763100000000000000267b30303030303030302d30"
       "3030302d343030302d383030302d3030303030303030303030417d000102030405060708090a0b0c0d0e0f101112131415161718191a"
       "1b1c1d1e1f0000000000000006706565722d620000000000000001780000019e6804b77b000000000000000d687474705f6f7665725f"
       "746c73",
       "e33d374c36c5dbe20ce083a8840aa51877b698d53bb5f3a376ce59d5f3843d81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = signed_bytes(c.attestation);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.length);
    // Only four texts vary in length; everything else adds up to 106 bytes. The first case gives
    // 106 + 36 (id) + 6 ("peer-a") + 4 ("AAAA") + 7 ("tcp_tls") = 159. The public key counts by
    // its text, not by decoded bytes, so the "é" in the second case adds two.
    EXPECT_EQ(bytes->size(), 106 + c.attestation.announcement_id.size() + c.attestation.peer_key_id.size() +
                                 c.attestation.peer_pubkey_ed25519_base64.size() +
                                 json::wire_name(c.attestation.transport_id).size());
    EXPECT_EQ(crypto::hex_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())),
              c.signed_hex);
    EXPECT_EQ(row_hash(c.attestation), c.row_hash);
  }
}

// Flooring rounds toward minus infinity, where integer division would round toward zero.
// 23:59:59.0001 lies 999.9 ms before the epoch and must give -1000, not -999; 0.9 ms after it
// gives 0.
TEST(DeliveryAttestation, MillisecondsAreFlooredOnBothSidesOfTheEpoch) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00.999Z", 999},   {"1970-01-01T00:00:01Z", 1000},
      {"1970-01-01T00:00:00.0009Z", 0},    {"1969-12-31T23:59:59.999Z", -1},
      {"1969-12-31T23:59:59.0001Z", -1000}, {"1960-01-01T00:00:00Z", -315619200000},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(signed_millis(*json::parse_rfc3339(text)), millis) << text;
}

TEST(DeliveryAttestation, RowHashKeepsMicrosecondsAndThePqcMemberWhenPresent) {
  // The fraction .123456 leaves room for both additions below: 789 ns more stays in microsecond
  // 123456, and 1000 ns more reaches 123457, still in millisecond 123.
  auto a = record("00000000-0000-4000-8000-000000000001", "peer-a", "AAAA", "2026-01-01T00:00:00.123456Z",
                  TransportId::Other);
  auto finer = a;
  finer.received_at.nanos += 789;  // below the microsecond: storage cannot keep it, the hash ignores it
  EXPECT_EQ(row_hash(a), row_hash(finer));
  auto later = a;
  later.received_at.nanos += 1000;  // same millisecond, another microsecond: signed alike, hashed apart
  EXPECT_EQ(*signed_bytes(a), *signed_bytes(later));
  EXPECT_NE(row_hash(a), row_hash(later));
  auto hybrid = a;
  hybrid.signature_pqc_base64 = "AAAA";
  EXPECT_NE(row_hash(a), row_hash(hybrid));
  // The post-quantum signature is not among the signed bytes, so adding one leaves what the
  // classical signature covers unchanged.
  EXPECT_EQ(*signed_bytes(a), *signed_bytes(hybrid));
}

TEST(DeliveryAttestation, ByteMembersAreStrictBase64OfTheirLength) {
  const std::string hash32 = b64(counting(32));
  const struct {
    std::string text;
    bool hash;  // the hash member, else the classical signature
    // Compared as a prefix, so the cases ending in "not base64: " leave the decoder's own wording
    // open.
    const char* message;
  } cases[] = {
      {b64(counting(31)), true, "announcement_canonical_hash_base64 must decode to 32 bytes (got 31)"},
      {hash32.substr(0, hash32.size() - 1), true, "announcement_canonical_hash_base64 not base64: "},
      {"-_" + hash32.substr(2), true, "announcement_canonical_hash_base64 not base64: Invalid symbol"},
      {b64(counting(65)), false, "signature_classical_base64 must decode to 64 bytes (got 65)"},
      {" " + b64(counting(64)), false, "signature_classical_base64 not base64: "},
  };
  for (const auto& c : cases) {
    auto r = c.hash ? decode_announcement_hash(c.text) : decode_classical_signature(c.text);
    ASSERT_FALSE(r) << c.text;
    // `display()` puts the error's kind before the text, while `message()` is the text alone; both
    // are checked.
    EXPECT_EQ(r.error().display().rfind("invalid argument: ", 0), 0u) << r.error().display();
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(decode_announcement_hash(hash32)->size(), 32u);
  EXPECT_EQ(decode_classical_signature(b64(counting(64)))->size(), 64u);
  // The signed bytes decode the hash themselves and fail with its error.
  auto a = record("x", "p", "k", "2026-01-01T00:00:00Z", TransportId::Other);
  a.announcement_canonical_hash_base64 = b64(counting(31));
  EXPECT_EQ(signed_bytes(a).error().message(), "announcement_canonical_hash_base64 must decode to 32 bytes (got 31)");
}

TEST(DeliveryAttestation, TransportWordsAreExact) {
  EXPECT_EQ(parse_delivery_transport("tcp_tls"), TransportId::TcpTls);
  EXPECT_EQ(parse_delivery_transport("http_over_tls"), TransportId::HttpOverTls);
  // Case, a hyphen for the underscore, an empty word and a trailing space each make the word
  // unknown: nothing is trimmed or folded.
  for (const char* word : {"TCP_TLS", "tcp-tls", "", "reticulum "}) {
    EXPECT_FALSE(parse_delivery_transport(word)) << word;
  }
}

TEST(DeliveryAttestation, JsonFormsReadAndWrite) {
  // Reading checks neither the id nor the Base64 members, as "a", "h" and "s" pass. The unknown
  // member "extra" is skipped, and the absent `signature_pqc_base64` reads as unset.
  const std::string text =
      R"({"announcement_id":"a","announcement_canonical_hash_base64":"h","peer_key_id":"p",)"
      R"("peer_pubkey_ed25519_base64":"k","received_at":"2026-01-01T02:00:00.5+02:00","transport_id":"other",)"
      R"("signature_classical_base64":"s","extra":[1]})";
  auto a = json::decode<DeliveryAttestation>(text);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->signature_pqc_base64);
  const DeliveryAttestation one[] = {*a};
  // The instant is written in UTC, so 02:00:00.5+02:00 comes back as 00:00:00.500Z with its
  // fraction padded to three digits. An unset post-quantum signature is left out rather than
  // written as null.
  EXPECT_EQ(write_delivery_attestations_json(one),
            R"([{"announcement_id":"a","announcement_canonical_hash_base64":"h","peer_key_id":"p",)"
            R"("peer_pubkey_ed25519_base64":"k","received_at":"2026-01-01T00:00:00.500Z","transport_id":"other",)"
            R"("signature_classical_base64":"s"}])");
  EXPECT_EQ(write_delivery_attestations_json({}), "[]");
  // The positional form holds all eight values; seven is the reader's length failure.
  auto positional =
      json::decode<DeliveryAttestation>(R"(["a","h","p","k","2026-01-01T00:00:00Z","reticulum","s",null])");
  ASSERT_TRUE(positional);
  // Unlike the object form, an array cannot omit the post-quantum value; it needs an explicit null
  // in the eighth place.
  auto short_array = json::decode<DeliveryAttestation>(R"(["a","h","p","k","2026-01-01T00:00:00Z","reticulum","s"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message().find("struct DeliveryAttestation with 8 elements"), std::string::npos)
      << short_array.error().message();
  // All eight values are present, so it is the upper-case transport word that makes this fail.
  auto upper = json::decode<DeliveryAttestation>(
      R"(["a","h","p","k","2026-01-01T00:00:00Z","TCP_TLS","s",null])");
  EXPECT_FALSE(upper);
}

}  // namespace
}  // namespace quarn::quarnnode::delivery

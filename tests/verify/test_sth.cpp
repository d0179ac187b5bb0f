// JSON of signed tree heads, witness signatures and the two-half signature record.
#include <gtest/gtest.h>

#include <string>

#include "quarn/verify/sth.hpp"

namespace verify = quarn::verify;
namespace json = quarn::json;

namespace {

// Writes n copies of one number as a JSON array, so bytes_json(3, 9) gives "[9,9,9]". The length
// is a parameter so that a test can also produce a hash of the wrong size.
std::string bytes_json(std::size_t n, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += std::to_string(value);
  }
  return out + "]";
}

// Kept in exactly the form the writer produces, with the same field order and no spaces, because
// the round-trip test compares the serialized text with this string directly.
const std::string kSig = R"({"crypto_kind":[81,82,78,49],"classical":{"algorithm":"Ed25519","signature":[0,255,7],)"
                         R"("public_key":[1]},"pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[2,3]},)"
                         R"("mode":"HybridRequired"})";

// `extra` is pasted between the signature and the closing brace, so it has to begin with a comma.
// The timestamp carries a +02:00 offset and there is no witness list, which lets the tests see how
// both are normalized on reading.
std::string sth_text(std::string_view extra = "") {
  return "{\"log_id\":\"tenant:t1\",\"tree_size\":3,\"root_hash\":" + bytes_json(32, 9) +
         ",\"timestamp\":\"2024-05-01T14:00:00+02:00\",\"signature\":" + kSig + std::string(extra) + "}";
}

}  // namespace

TEST(HybridSignatureJson, RoundTripAndForm) {
  auto s = verify::hybrid_signature_deserialize(kSig);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->crypto_kind, verify::kCryptoKindQrn1);
  // 0 and 255 are the two ends of the byte range; 256 is refused in the next test.
  EXPECT_EQ(s->classical.signature, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(verify::hybrid_signature_serialize(*s), kSig);
  // The positional form reads the same.
  auto arr = verify::hybrid_signature_deserialize(
      R"([[81,82,78,49],["Ed25519",[0,255,7],[1]],["MlDsa65",[],[2,3]],"HybridRequired"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(*arr, *s);
}

TEST(HybridSignatureJson, Refusals) {
  // `starts_with` holds only the beginning of the expected message, so whatever follows it is left
  // open.
  struct Case {
    std::string text;
    const char* starts_with;
  };
  // Swaps the first occurrence of `from` in kSig. `from` must occur there: otherwise find returns
  // npos and replace throws std::out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string t = kSig;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Too few and too many bytes fail differently: three report the length, while a fifth one is met
  // as trailing characters after the four expected. Algorithm and mode names must match exactly,
  // including case and hyphens.
  const Case cases[] = {
      {with("[81,82,78,49]", "[81,82,78]"), "invalid length 3, expected an array of length 4"},
      {with("[81,82,78,49]", "[81,82,78,49,50]"), "trailing characters"},
      {with("[0,255,7]", "[0,256,7]"), "invalid value: integer `256`"},
      {with("\"Ed25519\"", "\"ed25519\""),
       "unknown variant `ed25519`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {with("\"MlDsa65\"", "\"MlDsa-65\""), "unknown variant `MlDsa-65`, expected one of `MlDsa44`"},
      {with("\"HybridRequired\"", "\"hybrid\""), "unknown variant `hybrid`"},
      {R"([[81,82,78,49]])", "invalid length 1, expected struct HybridSignature with 4 elements"},
      {with(",\"mode\":\"HybridRequired\"", ""), "missing field `mode`"},
  };
  for (const auto& c : cases) {
    auto r = verify::hybrid_signature_deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with start position 0 can only match at the beginning, so a result of 0 means the
    // message starts with the expected text.
    EXPECT_EQ(r.error().message().rfind(c.starts_with, 0), 0u) << r.error().message();
  }
}

TEST(SignedTreeHeadJson, ReadWrite) {
  // The unknown field `note` is accepted and dropped: it does not come back in the text written
  // below.
  auto sth = verify::deserialize_signed_tree_head(sth_text(",\"note\":\"ignored\""));
  ASSERT_TRUE(sth.has_value()) << sth.error().message();
  // A head without `witness_signatures` reads as one with an empty list.
  EXPECT_TRUE(sth->witness_signatures.empty());
  // 14:00 at +02:00 is 12:00 UTC; the offset itself is not kept.
  EXPECT_EQ(json::format_rfc3339(sth->timestamp), "2024-05-01T12:00:00Z");
  // The written text differs from the input in three ways: the time is in UTC with Z, the empty
  // witness list is spelled out, and `note` is gone. Reading it back must still give an equal
  // head.
  const std::string written = verify::serialize_signed_tree_head(*sth);
  EXPECT_EQ(written, "{\"log_id\":\"tenant:t1\",\"tree_size\":3,\"root_hash\":" + bytes_json(32, 9) +
                         ",\"timestamp\":\"2024-05-01T12:00:00Z\",\"signature\":" + kSig + ",\"witness_signatures\":[]}");
  EXPECT_EQ(*verify::deserialize_signed_tree_head(written), *sth);

  // A repeated field is an error even though its second value, 4, would be valid by itself; the
  // last value does not win.
  auto dup = verify::deserialize_signed_tree_head(sth_text(",\"tree_size\":4"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message().rfind("duplicate field `tree_size`", 0), 0u);

  // This text also lacks the timestamp and signature, yet the hash length is what gets reported,
  // because the error arises while the hash is being read.
  auto short_hash = verify::deserialize_signed_tree_head(
      "{\"log_id\":\"x\",\"tree_size\":3,\"root_hash\":" + bytes_json(31, 1) + "}");
  ASSERT_FALSE(short_hash.has_value());
  EXPECT_EQ(short_hash.error().message().rfind("invalid length 31, expected an array of length 32", 0), 0u);

  // The two sth_text() calls build equal strings, so a position found in one fits the other. The
  // first "3," is the tree size, which becomes -3 and cannot be read as an unsigned count.
  auto negative = verify::deserialize_signed_tree_head(sth_text().replace(sth_text().find("3,"), 1, "-3"));
  EXPECT_FALSE(negative.has_value());

  // Five positional values: no witness list.
  auto arr = verify::deserialize_signed_tree_head("[\"tenant:t1\",3," + bytes_json(32, 9) +
                                                  ",\"2024-05-01T12:00:00Z\"," + kSig + "]");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  // This text gives the time in UTC and the first one gave it with an offset, so equality also
  // shows that only the instant is compared.
  EXPECT_EQ(*arr, *sth);
}

TEST(SignedTreeHeadJson, TimestampFractions) {
  verify::SignedTreeHead sth;
  // Fractions are written with 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing:
  // 120,000,000 ns needs three digits, 1,000 ns six and 1 ns nine.
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "\"2024-05-01T12:00:00Z\""},
                                                          {120'000'000, "\"2024-05-01T12:00:00.120Z\""},
                                                          {1'000, "\"2024-05-01T12:00:00.000001Z\""},
                                                          {1, "\"2024-05-01T12:00:00.000000001Z\""}};
  for (auto [nanos, text] : cases) {
    // 1714564800 seconds after the Unix epoch is 2024-05-01T12:00:00Z.
    sth.timestamp = json::Timestamp{1714564800, nanos};
    // The expected text includes both quotes, so surplus digits or a missing Z would fail the
    // search.
    EXPECT_NE(verify::serialize_signed_tree_head(sth).find(text), std::string::npos) << text;
  }
}

TEST(WitnessSignatureJson, RoundTrip) {
  verify::WitnessSignature w;
  w.witness_id = "w1";
  w.signature.classical.signature = {1, 2};
  w.consistency_proof.prior_tree_size = 2;
  // Two identical hashes, so a reader that dropped repeated path entries would fail the comparison
  // below.
  w.consistency_proof.consistency_path = {verify::Hash32{}, verify::Hash32{}};
  const std::string text = verify::serialize_witness_signatures({w});
  auto back = verify::deserialize_witness_signatures(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), w);

  // The same proof is read by two routes, as a positional array from text and as an object from an
  // already parsed value, and both must agree.
  auto proof = verify::deserialize_witness_consistency_proof("[1," + bytes_json(32, 0) + ",[]]");
  ASSERT_TRUE(proof.has_value());
  auto value = json::parse("{\"prior_tree_size\":1,\"prior_root_hash\":" + bytes_json(32, 0) +
                           ",\"consistency_path\":[]}");
  EXPECT_EQ(*verify::witness_consistency_proof_from_value(*value), *proof);
  // A positional array that is too short is reported by its length and the struct it should fill,
  // not by the name of a missing field.
  auto missing = verify::deserialize_witness_consistency_proof("[1]");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("invalid length 1, expected struct WitnessConsistencyProof with 3 elements", 0),
            0u);
}

TEST(SignedTreeHeadJson, SigningBytesCoverHeadOnly) {
  auto sth = verify::deserialize_signed_tree_head(sth_text());
  ASSERT_TRUE(sth.has_value());
  auto bytes = sth->signing_bytes();
  // The log id takes 9 bytes here, so the whole message is 9 + 56 = 65 bytes long.
  EXPECT_EQ(bytes.size(), std::string("tenant:t1").size() + 56);
  // Witness signatures lie outside the signed bytes, so one can be added later without
  // invalidating the signature on the head.
  sth->witness_signatures.emplace_back();
  EXPECT_EQ(sth->signing_bytes(), bytes);
}

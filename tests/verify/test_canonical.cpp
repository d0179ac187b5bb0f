// Canonical JSON bytes, RFC 8785 bytes and the library error texts.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/error.hpp"
#include "quarn/verify/jcs.hpp"

namespace json = quarn::json;
namespace verify = quarn::verify;

namespace {

// A text that does not parse is recorded as a non-fatal failure, and a default-constructed value
// goes on in its place. The caller's comparison still runs and may fail too, so read the first
// message of the two.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string canon(std::string_view text) { return verify::canonical_bytes(parse(text)); }

// Works like canon but over a call that can fail. The "<error>" text equals no expected output
// here, so a failed call also shows up in the caller's comparison.
std::string jcs(std::string_view text) {
  auto r = verify::jcs_canonicalize(parse(text));
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string("<error>");
}

}  // namespace

TEST(CanonicalJson, GoldenTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"z":1,"é":2})", R"({"z":1,"\u00e9":2})"},
      {"{\"\xEF\xBF\xBF\":1,\"\xF0\x9F\x98\x80\":2}", R"({"\uffff":1,"\ud83d\ude00":2})"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F/\\t\\u000b\"", "\"\\u00e9\\ud83d\\ude00\\u007f/\\t\\u000b\""},
      {R"("\b\f\n\r\"\\\u0001")", R"("\b\f\n\r\"\\\u0001")"},
      {"[1.50,1E2,1e+2,-0,-0.0]", "[1.50,1E2,1e+2,0,-0.0]"},
      {"[18446744073709551615,123456789012345678901,-9223372036854775808]",
       "[18446744073709551615,123456789012345678901,-9223372036854775808]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {" { } ", "{}"},
      {" [ ] ", "[]"},
      {"{ \"k\" : [ 1 , 2 ] }", R"({"k":[1,2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

// Both signature members go from the outermost object, but the one inside "body" stays because it
// belongs to the signed content. An array has no members to drop, so the string "signature"
// survives in it, and an object left with nothing is written as {}.
TEST(CanonicalJson, EnvelopeForSigningDropsOnlyTopLevelSignatures) {
  EXPECT_EQ(verify::canonicalize_envelope_for_signing(
                parse(R"({"signature":"s","signature_pqc":"p","body":{"signature":"t"}})")),
            R"({"body":{"signature":"t"}})");
  EXPECT_EQ(verify::canonicalize_envelope_for_signing(parse(R"(["signature"])")), R"(["signature"])");
  EXPECT_EQ(verify::canonicalize_envelope_for_signing(parse(R"({"signature":1})")), "{}");
}

// Pins the exact edge: 127 nested arrays are read and 128 are refused. Both texts are balanced, so
// depth is the sole reason for the refusal.
TEST(CanonicalJson, NestingLimitOfTheReader) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_FALSE(json::parse(deep).has_value());
}

TEST(CanonicalJson, BodySha256AndRowHash) {
  auto d = verify::body_sha256("");
  EXPECT_EQ(quarn::crypto::hex_encode(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The row hash covers the row without its own hash member.
  auto with = parse(R"({"a":1,"dizoziz_row_hash":"x"})");
  auto without = parse(R"({"a":1})");
  EXPECT_EQ(verify::dizoziz_row_hash(with), verify::dizoziz_row_hash(without));
  // The text {"a":1} is already its own canonical form, so hashing it directly gives the value
  // that the row hash must have: lower-case hex of SHA-256 over the canonical bytes.
  EXPECT_EQ(verify::dizoziz_row_hash(without), quarn::crypto::sha256_hex(quarn::crypto::as_bytes(R"({"a":1})")));
}

TEST(CanonicalJson, DoublesUseTheShortestRoundTripLayout) {
  struct Case {
    double d;
    const char* text;
  };
  // These values are built from doubles, so there is no source spelling to keep and the writer
  // picks the layout. Whole values get ".0". Plain notation still holds at 1e15 and 1e-5, while
  // 1e16 and 1.5e-7 use an exponent, with a plus sign when it is positive. Zero keeps its sign.
  const Case cases[] = {{0.0, "0.0"},     {-0.0, "-0.0"},      {100.0, "100.0"},    {12.34, "12.34"},
                        {1e-5, "0.00001"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"},
                        {2.5e100, "2.5e+100"}, {-1.5, "-1.5"}};
  for (const auto& c : cases) EXPECT_EQ(verify::canonical_bytes(json::Value::from_double(c.d)), c.text);
}

TEST(Jcs, NumberTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Here the source spelling is lost: a number becomes a double and is written with the shortest
  // digits that read back to it. 9007199254740993 is 2^53 + 1, which no double holds, so it comes
  // out as ...992. 18446744073709551615 rounds to 2^64 and is written with 17 digits and zeros.
  // Exponents start at 1e21 and at 1e-7. A number too small, such as 1e-400, becomes 0 and is no
  // error, unlike one too large.
  const Case cases[] = {
      {"1.0", "1"},
      {"1e2", "100"},
      {"100e-2", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0.1", "0.1"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e23", "1e+23"},
      {"123456789012345678901", "123456789012345680000"},
      {"9007199254740993", "9007199254740992"},
      {"333333333.33333329", "333333333.3333333"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"-1.5", "-1.5"},
      {"18446744073709551615", "18446744073709552000"},
      // RFC 8785 Appendix B samples.
      {"4.50", "4.5"},
      {"2e-3", "0.002"},
      {"0.000000000000000000000000001", "1e-27"},
  };
  for (const auto& c : cases) EXPECT_EQ(jcs(c.in), c.out) << c.in;
}

TEST(Jcs, OutOfRangeNumbersFailTheWholeCall) {
  // The reader accepts 1e400 as a number, so the refusal comes from the canonicalizer. In the last
  // text the bad number sits three containers deep, and still no partial output is returned.
  for (const char* text : {"1e400", "-1e400", R"({"a":[1,{"b":1e400}]})"}) {
    auto r = verify::jcs_canonicalize(parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), verify::VerifyError::Kind::IntegrityCheck);
    EXPECT_EQ(r.error().display(), "Integrity check error: JCS canonicalization failed: invalid float value");
  }
}

TEST(Jcs, MemberOrderByUtf16Units) {
  EXPECT_EQ(jcs(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  // Where one name is the beginning of another, the shorter goes first.
  EXPECT_EQ(jcs(R"({"a!":1,"a":2})"), R"({"a":2,"a!":1})");
  // U+1F600 (D83D DE00) sorts before U+FB33 although its code point is larger.
  EXPECT_EQ(jcs("{\"\xEF\xAC\xB3\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}");
  // Names are compared as decoded text: a carriage return (0x0D) is below "1" (0x31). Comparing
  // the escaped spelling would reverse them, since a backslash is 0x5C.
  EXPECT_EQ(jcs(R"({"1":1,"\r":2})"), R"({"\r":2,"1":1})");
}

TEST(Jcs, StringsAndContainers) {
  // In contrast to the other canonical form, 0x7F and é are written as raw UTF-8. Only control
  // characters below 0x20, the quote and the backslash need escapes, with the short form where one
  // exists.
  EXPECT_EQ(jcs(R"("\b\u001f\u007f/é")"), "\"\\b\\u001f\x7F/\xC3\xA9\"");
  EXPECT_EQ(jcs("[]"), "[]");
  EXPECT_EQ(jcs("{}"), "{}");
  EXPECT_EQ(jcs(R"("x")"), R"("x")");
  EXPECT_EQ(jcs(R"([null,true,false,"\"\\"])"), R"([null,true,false,"\"\\"])");
  // RFC 8785 section 3.2.2 sample.
  EXPECT_EQ(jcs(R"({"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],)"
                R"("string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/","literals":[null,true,false]})"),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(Jcs, DiffersFromTheSigningForm) {
  // Three things separate the two forms for this envelope: é is raw in one and escaped in the
  // other, 1.0 becomes 1 in one and stays in the other, and only the signing form drops
  // "signature".
  auto v = parse(R"({"é":1.0,"signature":"s"})");
  EXPECT_NE(*verify::jcs_canonicalize(v), verify::canonicalize_envelope_for_signing(v));
}

TEST(VerifyErrorDisplay, Table) {
  using E = verify::VerifyError;
  EXPECT_EQ(E::integrity_check("JCS canonicalization failed: invalid float value").display(),
            "Integrity check error: JCS canonicalization failed: invalid float value");
  // The lower number is passed first, then the higher one already seen; rollback below takes its
  // two revisions in the same order.
  EXPECT_EQ(E::transport_epoch_rollback("k1", 3, 7).display(),
            "Transport-epoch rollback for key_id k1: envelope epoch 3 is below highest seen 7");
  EXPECT_EQ(E::rollback(4, 9).display(), "Rollback detected: saw revision 4 but previously saw 9");
  EXPECT_EQ(E::keyring("Key not found: a1").display(), "Keyring error: Key not found: a1");
  EXPECT_EQ(E::registry_rate_limited("r", 30).display(), "Registry rate-limited at r (retry after 30s)");
  // An empty detail keeps the prefix along with its colon and trailing space.
  EXPECT_EQ(E::configuration("").display(), "Configuration error: ");
  EXPECT_EQ(E::sources_disagree().display(), "Verification sources disagree");
  EXPECT_EQ(E::no_sources_reachable().display(), "No verification sources reachable");
  EXPECT_EQ(E::signature_verification("x").display(), "Signature verification failed: x");
  EXPECT_EQ(E::hardware_attestation("x").display(), "Hardware attestation failed: x");
  EXPECT_EQ(E::dns("x").display(), "DNS error: x");
  EXPECT_EQ(E::https("x").display(), "HTTPS error: x");
  EXPECT_EQ(E::registry_not_found("x").display(), "Registry resource not found: x");
  EXPECT_EQ(E::cache("x").display(), "Cache error: x");
  // A crypto error is wrapped: its own text follows the "Crypto error: " prefix, which sets it
  // apart from the signature_verification kind above.
  EXPECT_EQ(E::crypto(quarn::crypto::CryptoError::signature_verification_failed()).display(),
            "Crypto error: Signature verification failed");
}

// The trust-grant row's JSON form and the listing filter's reader.
#include <gtest/gtest.h>

#include "audit/trust_grants.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/verify/sth.hpp"

namespace quarn::audit {
namespace {

// Pins the JSON text of grant rows, payloads and receipts, and the readers that turn JSON back
// into listing filters and payloads. The row cases start from one sample whose values provoke the
// writer: an upper-case UUID, a quote and a newline in a key, a non-ASCII scope and a negative
// event id. Writers are compared with whole golden strings, so member order, omitted members and
// number forms are all part of the contract. Readers are checked for what they accept, in object
// and array form, and for fragments of their error messages. Payloads also make a round trip
// through both directions.
TrustGrantRow sample() {
  TrustGrantRow r;
  r.grant_id = *parse_uuid("0A1B2C3D-0000-4000-8000-00000000000F");
  r.grantee_key = "grantee";
  r.granter_key = "gr\"anter\n";
  r.purpose = TrustPurpose::Contribution;
  r.scope = "sc\u00e9pe/*";
  r.granted_at = utc_time(2025, 3, 1, 12, 0, 0);
  r.chain_event_id = -7;
  r.chain_event_hash.assign(32, 0xfb);
  r.tenant_id = "t";
  return r;
}

TEST(TrustGrantJson, RowGolden) {
  TrustGrantRow r = sample();
  // The unset expiry and revocation members are left out rather than written as null. The hash is
  // padded base64: each three bytes of 0xfb give "+/v7", and 32 bytes are ten such groups plus two
  // bytes, which end the text in "+/s=".
  EXPECT_EQ(serialize_trust_grant_row(r),
            "{\"grant_id\":\"0a1b2c3d-0000-4000-8000-00000000000f\",\"grantee_key\":\"grantee\","
            "\"granter_key\":\"gr\\\"anter\\n\",\"purpose\":\"contribution\",\"scope\":\"sc\u00e9pe/*\","
            "\"granted_at\":\"2025-03-01T12:00:00Z\",\"chain_event_id\":-7,"
            "\"chain_event_hash\":\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=\",\"tenant_id\":\"t\"}");
  // Fractions of a second print with as many groups of three digits as they need: 120 ms gives
  // ".120", one microsecond gives ".000001", and a whole second gives no fraction at all.
  r.granted_at += std::chrono::milliseconds(120);
  r.expires_at = utc_time(2025, 3, 2) + std::chrono::microseconds(1);
  r.revoked_at = utc_time(2025, 3, 1, 13) + std::chrono::milliseconds(250);
  r.revoked_by = "rk";
  // The row writer encodes the hash at whatever length it has. Here 31 bytes are ten groups of
  // three plus one byte, hence the "==" padding.
  r.chain_event_hash.assign(31, 0);
  EXPECT_EQ(serialize_trust_grant_row(r),
            "{\"grant_id\":\"0a1b2c3d-0000-4000-8000-00000000000f\",\"grantee_key\":\"grantee\","
            "\"granter_key\":\"gr\\\"anter\\n\",\"purpose\":\"contribution\",\"scope\":\"sc\u00e9pe/*\","
            "\"granted_at\":\"2025-03-01T12:00:00.120Z\",\"expires_at\":\"2025-03-02T00:00:00.000001Z\","
            "\"revoked_at\":\"2025-03-01T13:00:00.250Z\",\"revoked_by\":\"rk\",\"chain_event_id\":-7,"
            "\"chain_event_hash\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\",\"tenant_id\":\"t\"}");
  std::vector<TrustGrantRow> two{sample(), sample()};
  const std::string one = serialize_trust_grant_row(two[0]);
  // The list form is the single-row texts joined by bare commas, so a change to the row form
  // carries over to it.
  EXPECT_EQ(serialize_trust_grant_rows(two), "[" + one + "," + one + "]");
  EXPECT_EQ(serialize_trust_grant_rows({}), "[]");
}

TEST(TrustGrantJson, FilterReader) {
  // Members may come in any order, and the unknown member "x" is skipped together with its nested
  // value. The absent include_revoked reads as false, as checked below.
  auto full = trust_grant_filter_from_json(
      R"({"scope_prefix":"p","include_expired":true,"purpose":"service","granter_key":"g","grantee_key":"e","x":[{}]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->grantee_key, "e");
  EXPECT_EQ(full->granter_key, "g");
  EXPECT_EQ(full->purpose, TrustPurpose::Service);
  EXPECT_EQ(full->scope_prefix, "p");
  EXPECT_FALSE(full->include_revoked);
  EXPECT_TRUE(full->include_expired);
  // The array form is positional: grantee key, granter key, purpose, scope prefix,
  // include_revoked, include_expired. Only five elements are given, so the trailing flag falls
  // back to false. A null leaves the grantee key unset.
  auto arr = trust_grant_filter_from_json(R"([null,"g",null,"",true])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_FALSE(arr->grantee_key);
  EXPECT_EQ(arr->scope_prefix, "");
  EXPECT_TRUE(arr->include_revoked);
  EXPECT_FALSE(arr->include_expired);
  // Null is accepted for a key or a purpose but not for a flag. A repeated member is refused even
  // when both values agree.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"purpose":"x"})", "unknown variant `x`, expected one of `technical`, `deferral`, `contribution`, `service`"},
      {R"({"include_revoked":null})", "invalid type: null, expected a boolean"},
      {R"([1,2])", "invalid type"},
      {R"({"grantee_key":"a","grantee_key":"a"})", "duplicate field `grantee_key`"},
  };
  for (const auto& [text, fragment] : bad) {
    auto r = trust_grant_filter_from_json(text);
    ASSERT_FALSE(r) << text;
    // Only a fragment is searched for, so the message may carry further text around it.
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << r.error().message();
  }
}

TEST(TrustGrantJson, LikePrefixEscapesItsOwnWildcards) {
  // Backslash, percent and underscore each get a backslash in front, and one bare percent is
  // appended as the real wildcard. So the eight characters a%b_c\d become a\%b\_c\\d%, and an
  // empty prefix becomes a lone percent, which matches any text.
  const std::pair<const char*, const char*> cases[] = {
      {"", "%"}, {"ab", "ab%"}, {"a%b_c\\d", "a\\%b\\_c\\\\d%"}, {"\\", "\\\\%"}};
  for (const auto& [prefix, pattern] : cases) EXPECT_EQ(like_prefix_pattern(prefix), pattern) << prefix;
}

TEST(TrustGrantJson, PayloadValueAndReader) {
  TrustGrantPayload p;
  p.grantee_key = "g";
  p.purpose = TrustPurpose::Deferral;
  p.scope = "*";
  // An empty rationale is still written, unlike the absent expiry, which drops out of the text.
  p.rationale = "";
  EXPECT_EQ(json::to_text(trust_grant_payload_to_value(p)),
            R"({"grantee_key":"g","purpose":"deferral","rationale":"","scope":"*"})");
  // 1767225600 seconds is the start of 2026 in UTC, and 120000000 nanoseconds print as ".120".
  p.expires_at = json::Timestamp{1767225600, 120000000};
  EXPECT_EQ(json::to_text(trust_grant_payload_to_value(p)),
            R"({"expires_at":"2026-01-01T00:00:00.120Z","grantee_key":"g","purpose":"deferral","rationale":"",)"
            R"("scope":"*"})");
  auto round = trust_grant_payload_from_value(trust_grant_payload_to_value(p));
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(*round, p);

  struct Case {
    const char* text;
    // When this is set the text must read to exactly this payload. When it is empty the read must
    // fail with a message that contains the fragment.
    std::optional<TrustGrantPayload> want;
    const char* fragment;
  };
  TrustGrantPayload plain{"g", TrustPurpose::Service, "s", std::nullopt, "r"};
  TrustGrantPayload timed = plain;
  timed.expires_at = json::Timestamp{1767225600, 1000};  // the nanosecond digits are cut
  // Unlike the listing filter, the array form must have exactly five elements, so an absent expiry
  // needs a null to hold its place. Four elements are refused by count rather than read with the
  // rationale shifted into the expiry's position. In object form the expiry may be null or
  // missing, but the rationale may not be missing.
  const Case cases[] = {
      {R"({"scope":"s","rationale":"r","x":{"y":[1]},"purpose":"service","grantee_key":"g"})", plain, ""},
      {R"({"grantee_key":"g","purpose":"service","scope":"s","rationale":"r","expires_at":null})", plain, ""},
      {R"(["g","service","s",null,"r"])", plain, ""},
      {R"(["g","service","s","2026-01-01T00:00:00.000001999Z","r"])", timed, ""},
      {R"({"grantee_key":"g","purpose":"service","scope":"s"})", std::nullopt, "missing field `rationale`"},
      {R"({"grantee_key":"g","purpose":"Service","scope":"s","rationale":"r"})", std::nullopt, "unknown variant"},
      {R"(["g","service","s","r"])", std::nullopt, "invalid length 4, expected struct TrustGrantPayload with 5 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct TrustGrantPayload with 5 elements"},
      {R"(["g","service","s",null,"r","x"])", std::nullopt, "invalid length 6, expected struct TrustGrantPayload with 5 elements"},
      {R"("g")", std::nullopt, "expected struct TrustGrantPayload"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    // The text must be valid JSON in each case, so that a refusal below can only come from the
    // payload reader.
    ASSERT_TRUE(v) << c.text;
    auto got = trust_grant_payload_from_value(*v);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message().find(c.fragment), std::string::npos) << c.text << ": " << got.error().message();
    }
  }
}

TEST(TrustGrantJson, ReceiptGolden) {
  TrustGrantReceipt r;
  r.grant_id = *parse_uuid("00000000-0000-4000-8000-000000000001");
  r.chain_event_id = 42;
  r.chain_event_hash.fill(0xff);
  r.tenant_id = "t\u00e9";
  r.tree_size_at_emit = 43;
  r.sth.log_id = "tenant:t";
  r.sth.tree_size = 43;
  r.sth.timestamp = json::Timestamp{1767225600, 0};
  r.sth.signature.crypto_kind = verify::kCryptoKindQrn1;
  r.sth.signature.classical.algorithm = verify::ClassicalAlgorithm::Ed25519;
  r.sth.signature.classical.public_key = {1};
  r.sth.signature.classical.signature = {2};
  r.sth.signature.pqc.algorithm = verify::PqcAlgorithm::MlDsa65;
  r.sth.signature.pqc.signature = {3};
  r.sth.signature.mode = verify::SignatureMode::ClassicalOnly;
  // The receipt above never sets the log head's root_hash, so it is expected as 32 zeros. Bytes
  // inside the log head are written as arrays of numbers, while the receipt's own chain_event_hash
  // is base64.
  std::string zeros = "[";
  for (int i = 0; i < 32; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  // The raw literal is broken around the tenant because a raw string would keep the backslash
  // escape as typed instead of turning it into the accented letter.
  EXPECT_EQ(serialize_trust_grant_receipt(r),
            R"({"grant_id":"00000000-0000-4000-8000-000000000001","chain_event_id":42,)"
            R"("chain_event_hash":"//////////////////////////////////////////8=","tenant_id":")" "t\u00e9" R"(",)"
            R"("tree_size_at_emit":43,"sth":{"log_id":"tenant:t","tree_size":43,"root_hash":)" + zeros +
                R"(,"timestamp":"2026-01-01T00:00:00Z","signature":{"crypto_kind":[81,82,78,49],)"
                R"("classical":{"algorithm":"Ed25519","signature":[2],"public_key":[1]},)"
                R"("pqc":{"algorithm":"MlDsa65","signature":[3],"public_key":[]},"mode":"ClassicalOnly"},)"
                R"("witness_signatures":[]}})");
}

}  // namespace
}  // namespace quarn::audit

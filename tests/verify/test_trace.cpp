// Trace wire records, the canonical trace values and the trace signature check.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/trace_verify.hpp"

namespace verify = quarn::verify;
namespace crypto = quarn::crypto;
namespace json = quarn::json;

namespace {

// Builds a trace record in object form by splicing text, so the pieces must fit the surrounding
// JSON. version_member lands right before "components" and has to be empty or end with a comma;
// extra follows the last member and has to begin with one. The default data mixes the empty kinds
// (null, "", [], {}) with false and 0 and has its keys out of order, which lets the canonical
// forms be told apart. The second component carries its own agent_id_hash, the first has none.
std::string trace_json(std::string_view version_member, std::string_view extra = "",
                       std::string_view data = R"({"b":1.50,"a":{"x":null,"y":"","z":[],"w":{},"k":false,"n":0}})") {
  return std::string(R"({"trace_id":"t1","thought_id":"th1","agent_id_hash":"ah","started_at":"2025-01-31T12:00:00Z",)") +
         R"("completed_at":"2025-01-31 12:00:00.123456789123+05:30","trace_level":"detailed",)" +
         std::string(version_member) +
         R"("components":[{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-31T12:00:01Z","data":)" +
         std::string(data) +
         R"(},{"component_type":"Observation","event_type":"thought_start","timestamp":"2025-01-31T12:00:02Z","data":{},"agent_id_hash":"c2"}],)"
         R"("signature":"SIG","signature_key_id":"k1")" +
         std::string(extra) + "}";
}

// A record that does not read is reported with its message, but the test goes on with a default
// record, so callers can use the result without testing it.
verify::CompleteTrace read(std::string_view text) {
  auto t = verify::deserialize_complete_trace(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : verify::CompleteTrace{};
}

}  // namespace

// Both outcomes are checked: a refused text must give the exact error string, an accepted one must
// come back letter for letter in the text field.
TEST(WireTimestamp, Table) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The accepted rows show the leeway: a space or a lower-case t as separator, a lower-case z,
  // second 60, and U+2212 (bytes E2 88 92) as the minus sign. That literal is split in two because
  // a hex escape takes in as many hex digits as follow, so "\x92" directly before "01:00" would be
  // read as one oversized escape.
  const Case cases[] = {
      {"2025-01-31T12:00:00Z", nullptr},
      {"2025-01-31 12:00:00.123456789123+05:30", nullptr},
      {"2025-01-31t12:00:00z", nullptr},
      {"2025-01-31T12:00:00\xE2\x88\x92" "01:00", nullptr},
      {"2016-12-31T23:59:60Z", nullptr},
      {"2025-01-31T12:00:00", "premature end of input"},
      {"2025-01-31T12:00", "premature end of input"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T12:00:00+01:60", "input is out of range"},
      {"9999-12-31T23:59:59+00:00", nullptr},
      // Offsets that carry the instant out of the four-digit years: it would be stored, not read back.
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"0000-01-01T00:00:00\xE2\x88\x92" "00:00", nullptr},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"2025-01-31T12:00:00Z ", "trailing input"},
      {"2025-01-31T12:00:00.Z", "input contains invalid characters"},
      {"2025-01-31X12:00:00Z", "input contains invalid characters"},
      {"2025-01-31T12:00:00+0100", "input contains invalid characters"},
      {"2025-01-31T12:00:00+01", "premature end of input"},
  };
  for (const auto& c : cases) {
    auto r = verify::parse_wire_timestamp(c.text);
    if (c.error) {
      // ASSERT rather than EXPECT, since error() on the next line may only be read when there is
      // no value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      // The original spelling has to survive, because the canonical bytes contain the timestamp as
      // it was sent and not a reformatted instant.
      EXPECT_EQ(r->text, c.text);
    }
  }
  // The instant is normalised to UTC while the text is not: 12:00 at +05:30 is 06:30Z. The twelve
  // fractional digits come out as nine, the resolution of nanoseconds.
  auto t = verify::parse_wire_timestamp("2025-01-31 12:00:00.123456789123+05:30");
  EXPECT_EQ(json::format_rfc3339(t->instant), "2025-01-31T06:30:00.123456789Z");
}

// Covers members left out, optional members given as null, unknown members and unrecognised enum
// texts, none of which refuse the record.
TEST(TraceRecord, DefaultsAndCatchAll) {
  auto t = read(trace_json(""));
  EXPECT_FALSE(t.task_id.has_value());
  // With the version member absent the record still gets a version, and the choice of canonical
  // form later rests on this default.
  EXPECT_EQ(t.trace_schema_version, "2.7.legacy");
  EXPECT_EQ(t.cohort_scope, "federation");
  EXPECT_FALSE(t.deployment_profile.has_value());
  EXPECT_FALSE(t.signature_ml_dsa_65 || t.pubkey_ml_dsa_65 || t.pqc_key_id || t.cohort_target_id);
  ASSERT_EQ(t.components.size(), 2u);
  // "Observation" and "thought_start" match no known value and read as Unknown. trace_level has no
  // such fallback: an unrecognised level is refused, as the Refusals test shows.
  EXPECT_EQ(t.components[1].component_type, verify::ComponentType::Unknown);
  EXPECT_EQ(t.components[1].event_type, verify::TraceEventType::Unknown);
  EXPECT_EQ(t.completed_at.text, "2025-01-31 12:00:00.123456789123+05:30");

  // Null counts as absent for these two optional members. The member "unknown" is skipped even
  // though it occurs twice; the duplicate check concerns known members.
  auto v = read(trace_json(R"("trace_schema_version":"2.7.10","task_id":null,"deployment_profile":null,)",
                           R"(,"unknown":[1,{"x":2}],"unknown":3)"));
  EXPECT_EQ(v.trace_schema_version, "2.7.10");
  // An enum may also be written as an object with the variant as its one key and null as its
  // value. The position comes from a second, identical text, and 10 is the length of "detailed"
  // with its two quotes.
  auto level = read(trace_json("").replace(trace_json("").find("\"detailed\""), 10, R"({"detailed":null})"));
  EXPECT_EQ(level.trace_level, verify::TraceLevel::Detailed);
}

// Each row breaks one thing in a text that otherwise reads, or gives a short array or an over-deep
// value, and names the beginning of the expected message.
TEST(TraceRecord, Refusals) {
  struct Case {
    std::string text;
    const char* starts_with;
  };
  std::string base = trace_json("");
  // Edits a copy of base at the first match. The text sought must occur in base: otherwise find
  // gives npos and replace throws std::out_of_range. For "data":{} the first match is the second
  // component, as the first one has members in its data.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // In array form the number in "invalid length" is the index of the first required position that
  // is not there, not the count of elements. ["t","th"] has two elements but reports 3: position 2
  // is the optional task_id, which may be left out, and position 3 is agent_id_hash. The last row
  // shows that the nesting limit also holds inside a member that is otherwise skipped.
  const Case cases[] = {
      {trace_json("", R"(,"trace_id":"again")"), "duplicate field `trace_id`"},
      {replaced(R"("thought_id":"th1",)", ""), "missing field `thought_id`"},
      {replaced("\"detailed\"", "\"GENERIC\""), "unknown variant `GENERIC`, expected one of `generic`, `detailed`, `full_traces`"},
      {replaced("\"detailed\"", "null"), "expected value"},
      {trace_json(R"("cohort_scope":null,)"), "invalid type: null, expected a string"},
      {trace_json(R"("trace_schema_version":null,)"), "invalid type: null, expected a string"},
      {replaced("\"2025-01-31T12:00:00Z\"", "\"2025-02-30T00:00:00Z\""), "input is out of range"},
      {replaced(R"("data":{})", R"("data":null)"), "invalid type: null, expected a map"},
      {R"(["t","th",null])", "invalid length 3, expected struct CompleteTrace with 17 elements"},
      {R"(["t","th"])", "invalid length 3, expected struct CompleteTrace with 17 elements"},
      {trace_json(R"("deployment_profile":["a","b","c","d",null],)"),
       "invalid length 5, expected struct DeploymentProfile with 6 elements"},
      {base + " x", "trailing characters"},
      {"{\"unknown\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = verify::deserialize_complete_trace(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the message gives the place in the input, and the next check looks for that
    // separately.
    EXPECT_EQ(r.error().message().rfind(c.starts_with, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
  }
}

// Checks that writing and reading again gives an equal record, which members the writer leaves
// out, and the positional form of the record and of its deployment profile.
TEST(TraceRecord, ArrayFormAndWriter) {
  auto obj = read(trace_json(R"("task_id":"task","cohort_scope":"self",)"));
  const std::string written = json::to_text(verify::serialize_complete_trace(obj));
  EXPECT_EQ(read(written), obj);
  EXPECT_NE(written.find(R"("cohort_scope":"self")"), std::string::npos);
  // Numbers keep their source text through reading and writing. If 1.50 became 1.5 here, a
  // signature made over the original would no longer match.
  EXPECT_NE(written.find(R"("b":1.50)"), std::string::npos);

  auto plain = read(trace_json(""));
  const std::string w2 = json::to_text(verify::serialize_complete_trace(plain));
  // The writer omits cohort_scope when it holds the default and task_id when it is empty. Reading
  // supplies the same values again, so nothing is lost by this.
  EXPECT_EQ(w2.find("cohort_scope"), std::string::npos);
  EXPECT_EQ(w2.find("task_id"), std::string::npos);
  // The unrecognised type is written as "unknown"; the original word "Observation" is not kept in
  // the record.
  EXPECT_NE(w2.find(R"("component_type":"unknown")"), std::string::npos);

  // 14 positional members: the post-quantum members take their defaults.
  auto arr = verify::deserialize_complete_trace(
      R"(["t1","th1",null,"ah","2025-01-31T12:00:00Z","2025-01-31T12:00:00Z","generic","2.7.0",[],)"
      R"(["r","t","d","ty",null,"m"],"federation",null,"SIG","k1"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(arr->trace_schema_version, "2.7.0");
  ASSERT_TRUE(arr->deployment_profile.has_value());
  EXPECT_FALSE(arr->deployment_profile->deployment_region.has_value());
  // The positional order differs from the written one: in the array the type stands before region
  // and trust mode, while the object lists its keys sorted. The empty region is written as null
  // and not left out.
  EXPECT_EQ(json::to_text(verify::serialize_deployment_profile(*arr->deployment_profile)),
            R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_region":null,)"
            R"("deployment_trust_mode":"m","deployment_type":"ty"})");
}

// Pins the three canonical forms of one record byte for byte or by telling fragments. Signatures
// are computed over these bytes, so a change in any expected text here means that existing
// signatures stop verifying.
TEST(TraceCanonical, Shapes) {
  auto t = read(trace_json(R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                           R"("deployment_type":"ty","deployment_trust_mode":"m"},)"));
  // This form sorts the keys at each depth, keeps empty values and writes a missing task_id as
  // null. The deployment profile is present in the record but does not appear, and neither does
  // the agent_id_hash of the second component.
  const std::string c270 = verify::canonical_bytes(verify::canonical_trace_value_2_7_0(t));
  EXPECT_EQ(c270,
            R"({"agent_id_hash":"ah","completed_at":"2025-01-31 12:00:00.123456789123+05:30","components":[)"
            R"({"component_type":"action","data":{"a":{"k":false,"n":0,"w":{},"x":null,"y":"","z":[]},"b":1.50},)"
            R"("event_type":"ACTION_RESULT","timestamp":"2025-01-31T12:00:01Z"},)"
            R"({"component_type":"unknown","data":{},"event_type":"UNKNOWN","timestamp":"2025-01-31T12:00:02Z"}],)"
            R"("started_at":"2025-01-31T12:00:00Z","task_id":null,"thought_id":"th1","trace_id":"t1",)"
            R"("trace_level":"detailed","trace_schema_version":"2.7.legacy"})");
  // Here the components carry an agent_id_hash: the first has none of its own and takes the "ah"
  // of the trace, the second keeps its own "c2".
  const std::string c279 = verify::canonical_bytes(verify::canonical_trace_value_2_7_9(t));
  EXPECT_NE(c279.find(R"("agent_id_hash":"ah","component_type":"action")"), std::string::npos);
  EXPECT_NE(c279.find(R"("agent_id_hash":"c2","component_type":"unknown")"), std::string::npos);
  EXPECT_NE(c279.find(R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                      R"("deployment_region":null,)"),
            std::string::npos);
  // The legacy form covers just the components and the level, with empty values pruned. From the
  // data of the first component x, y, z and w go, while false and 0 stay. The data of the second
  // component is {} and disappears with its key. Its agent_id_hash shows because the component has
  // one; the first gets none filled in.
  const std::string legacy = verify::canonical_bytes(verify::canonical_trace_value_legacy(t));
  EXPECT_EQ(legacy,
            R"({"components":[{"component_type":"action","data":{"a":{"k":false,"n":0},"b":1.50},)"
            R"("event_type":"ACTION_RESULT","timestamp":"2025-01-31T12:00:01Z"},)"
            R"({"agent_id_hash":"c2","component_type":"unknown","event_type":"UNKNOWN","timestamp":"2025-01-31T12:00:02Z"}],)"
            R"("trace_level":"detailed"})");
  // Turns the component list into an empty one by renaming: the 14 characters of "components":[
  // become an empty list followed by an unknown member x, which takes over the old contents and is
  // skipped by the reader.
  auto empty = read(trace_json("").replace(trace_json("").find("\"components\":["), 14, "\"components\":[],\"x\":["));
  // The components key itself stays with an empty list, although pruning would drop an empty list
  // found inside the data.
  EXPECT_EQ(verify::canonical_bytes(verify::canonical_trace_value_legacy(empty)),
            R"({"components":[],"trace_level":"detailed"})");
}

TEST(TraceCanonical, Prune) {
  // Pruning has to work from the inside out: in {"x":{"y":null}} first y goes, then the now empty
  // x, then the object itself drops out of the list. [[]] and b vanish in the same way.
  auto v = *json::parse(R"({"a":[null,"",[],{},[[]],{"x":{"y":null}},false,0,"s"],"b":{"c":{}}})");
  verify::prune_empty_values(v);
  EXPECT_EQ(json::to_text(v), R"({"a":[false,0,"s"]})");
  // Members and elements are removed from their container, but the outermost value has none, so an
  // empty list at the top remains.
  auto top = *json::parse(R"([])");
  verify::prune_empty_values(top);
  EXPECT_EQ(json::to_text(top), "[]");
}

namespace {

// seed must be declared before pub, since members are initialised in order of declaration and pub
// is derived from seed. The fixed seed makes keys and signatures the same on each run, as Ed25519
// signing is deterministic.
struct Signer {
  std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(32, 3);
  crypto::Ed25519PublicKey pub = *crypto::ed25519_public_from_seed(seed);
  std::string sign(std::string_view bytes, crypto::Base64Alphabet a = crypto::Base64Alphabet::Standard) const {
    return crypto::base64_encode(*crypto::ed25519_sign(seed, crypto::as_bytes(bytes)), a);
  }
};

// An empty version leaves the member out altogether, so the reader's default applies; it is not
// the same as an empty string in the record. The post-quantum members hold texts that are no
// signature, which shows that this check does not depend on them.
verify::CompleteTrace signed_trace(std::string_view version, const Signer& s) {
  std::string member = version.empty() ? "" : "\"trace_schema_version\":\"" + std::string(version) + "\",";
  auto t = read(trace_json(member, R"(,"signature_ml_dsa_65":"ignored","pqc_key_id":"pq")"));
  // The signature goes in last. The signed bytes do not cover it, so setting it leaves them
  // unchanged.
  t.signature = s.sign(verify::canonical_bytes(*verify::canonical_trace_value_for_version(t)));
  return t;
}

}  // namespace

TEST(TraceSignature, EachVersionVerifies) {
  Signer s;
  // The first two entries arrive at the same version by different routes, once through the default
  // and once spelled out.
  for (const char* v : {"", "2.7.legacy", "2.7.0", "2.7.9", "3.0.0"}) {
    auto t = signed_trace(v, s);
    auto r = verify::verify_trace_signature(t, s.pub);
    EXPECT_TRUE(r.has_value()) << v << ": " << (r ? "" : r.error().display());
  }
}

TEST(TraceSignature, Refusals) {
  Signer s;
  auto good = signed_trace("2.7.0", s);
  // The ASSERT inside leaves only this lambda, so after a failure the remaining cases still run.
  auto expect_kind = [&](const verify::CompleteTrace& t, std::string_view token, const crypto::Ed25519PublicKey& key) {
    auto r = verify::verify_trace_signature(t, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().token(), token) << r.error().display();
  };
  auto t = good;
  // Versions are compared exactly: one trailing space makes a supported version unsupported. An
  // empty string is refused too and does not fall back to the default.
  t.trace_schema_version = "2.7.0 ";
  expect_kind(t, "verify_unsupported_schema_version", s.pub);
  t.trace_schema_version = "";
  expect_kind(t, "verify_unsupported_schema_version", s.pub);
  t = good;
  // Signature and version are both wrong here, and the signature is the one reported. That fixes
  // the order: decoding and the length test come before the choice of canonical form.
  t.signature = crypto::base64_encode(std::vector<std::uint8_t>(63, 1));
  t.trace_schema_version = "9";
  expect_kind(t, "verify_invalid_signature", s.pub);
  EXPECT_EQ(verify::verify_trace_signature(t, s.pub).error().display(),
            "invalid signature encoding: expected 64-byte signature, got 63");
  t.signature = "@@@@";
  expect_kind(t, "verify_invalid_signature", s.pub);
  t = good;
  // 1.5 and 1.50 are the same number but different bytes, and the signature covers the bytes.
  t.components[0].data.object.insert_or_assign("b", *json::Value::number("1.5"));
  expect_kind(t, "verify_signature_mismatch", s.pub);

  // S + L (the group order) is the same signature in a non-canonical encoding: refused.
  t = good;
  // An Ed25519 signature is R in the first 32 bytes and S in the last 32, low byte first, so the
  // addition touches the second half only.
  auto raw = *crypto::base64_decode(good.signature);
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Addition byte by byte with carry: 0x20 + 0xed gives 0x10d, so 0x0d is stored and 1 carried. S
  // is below L and L is below 2^253, so the sum fits in 32 bytes and no carry is left at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = raw[32 + i] + kL[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  t.signature = crypto::base64_encode(raw);
  // The altered signature still decodes to 64 bytes, hence a mismatch and not an encoding error.
  expect_kind(t, "verify_signature_mismatch", s.pub);

  // A small-order public key (the identity) never verifies.
  crypto::Ed25519PublicKey identity{};
  // A public key is encoded as its y coordinate, low byte first, with the sign of x in the top
  // bit. The identity is the point (0, 1), so its encoding is a 1 followed by zeros.
  identity[0] = 1;
  expect_kind(good, "verify_signature_mismatch", identity);
}

TEST(TraceSignature, Base64Forms) {
  Signer s;
  auto t = signed_trace("2.7.9", s);
  const auto raw = *crypto::base64_decode(t.signature);
  std::string url = crypto::base64_encode(raw, crypto::Base64Alphabet::UrlSafe);
  std::string url_unpadded = url;
  while (url_unpadded.back() == '=') url_unpadded.pop_back();
  // Three spellings of the same 64 bytes: 88 characters ending in "==" in either alphabet, or 86
  // in the URL-safe one without padding.
  for (const std::string& form : {t.signature, url, url_unpadded}) {
    auto u = t;
    u.signature = form;
    EXPECT_TRUE(verify::verify_trace_signature(u, s.pub).has_value()) << form;
  }
  std::string std_unpadded = t.signature;
  while (std_unpadded.back() == '=') std_unpadded.pop_back();
  auto u = t;
  u.signature = std_unpadded;
  // Unpadded text in the standard alphabet passes just when it contains neither + nor /, because
  // then it is equally a valid unpadded URL-safe text. Whether that holds depends on the
  // signature, so the expectation is computed and not fixed.
  const bool plain = std_unpadded.find_first_of("+/") == std::string::npos;
  EXPECT_EQ(verify::verify_trace_signature(u, s.pub).has_value(), plain);
}

TEST(TraceSignature, ContentHashes) {
  Signer s;
  auto t = signed_trace("3.0.0", s);
  // The forms are computed side by side whatever version the record names: this one says 3.0.0 and
  // still gets its 2.7.0 and legacy bytes.
  auto h = verify::trace_content_hashes(t);
  EXPECT_EQ(h.sha256_2_7_0, crypto::sha256_hex(crypto::as_bytes(h.bytes_2_7_0)));
  EXPECT_EQ(h.bytes_legacy.rfind(R"({"components":)", 0), 0u);
  EXPECT_EQ(h.bytes_2_7_0.find("deployment_profile"), std::string::npos);
}

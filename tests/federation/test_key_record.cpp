/*
 * Checks how signed key records are read from JSON, written back and hashed. The inputs are string
 * edits of one minimal record, placed under a `record` wrapper and read by
 * signed_key_record_from_json. The result is then compared as a KeyRecord, as written JSON, or by
 * its row hash against sha_hex of a canonical text spelled out by hand. Written JSON keeps a fixed
 * declared order, while the canonical text sorts the member names and leaves out dizoziz_row_hash.
 * The last tests cover the timestamp and attestation evidence helpers on their own. The tests
 * share only constants and helper functions, so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/key_record.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// Twelve required members, every optional one left out, members in no particular order.
constexpr std::string_view kMinimal =
    R"({"dizoziz_row_hash":"","key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid",)"
    R"("identity_type":"agent","identity_ref":"ref","valid_from":"2026-01-02 03:04:05+01:00",)"
    R"("registration_envelope":{"b":1,"a":"x"},"original_content_hash":"00ff",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"k1","scrub_timestamp":"2026-01-02T03:04:05.120Z"})";

// What kMinimal must become when written: members in declared order, envelope keys sorted, and
// valid_from moved to UTC, so 03:04:05+01:00 becomes 02:04:05Z. The roles array appears although
// the input has none, because an empty list is written and not left out.
constexpr std::string_view kMinimalWritten =
    R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"ref","valid_from":"2026-01-02T02:04:05Z","registration_envelope":{"a":"x","b":1},)"
    R"("original_content_hash":"00ff","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05.120Z","dizoziz_row_hash":"","roles":[]})";

// The exact bytes that go into the row hash of kMinimal. Unlike the written form, every member
// name is sorted and dizoziz_row_hash is missing, since a hash cannot cover itself. The empty
// roles array stays in, so dropping it would change the hash of every record without roles.
constexpr std::string_view kMinimalCanonical =
    R"({"algorithm":"hybrid","identity_ref":"ref","identity_type":"agent","key_id":"k1",)"
    R"("original_content_hash":"00ff","pubkey_ed25519_base64":"AAAA","registration_envelope":{"a":"x","b":1},)"
    R"("roles":[],"scrub_key_id":"k1","scrub_signature_classical":"sig","scrub_timestamp":"2026-01-02T03:04:05.120Z",)"
    R"("valid_from":"2026-01-02T02:04:05Z"})";

// The record is pasted in unchecked, which lets the refusal tests pass broken or non-object text
// through the same wrapper.
std::string wrap(std::string_view record) { return "{\"record\":" + std::string(record) + "}"; }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On a failed read the
// test is marked failed and goes on with a default KeyRecord, so later mismatches in the same test
// may only be follow-ups of this one.
KeyRecord read(std::string_view record) {
  auto r = signed_key_record_from_json(wrap(record));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->record : KeyRecord{};
}

// Puts the member right after the opening brace, so the record must be an object that already has
// a member, or the added comma breaks the JSON. The new member comes first: when it repeats an
// existing name, the record's own member is the one that counts as the duplicate.
std::string with_member(std::string_view record, std::string_view member) {
  std::string s(record);
  s.insert(1, std::string(member) + ",");
  return s;
}

TEST(KeyRecord, MinimalReadsWritesAndHashes) {
  KeyRecord k = read(kMinimal);
  EXPECT_EQ(k.key_id, "k1");
  EXPECT_EQ(k.valid_from, ts("2026-01-02T02:04:05Z"));
  EXPECT_FALSE(k.pubkey_ml_dsa_65_base64);
  EXPECT_FALSE(k.valid_until);
  EXPECT_FALSE(k.attestation_evidence);
  EXPECT_TRUE(k.roles.empty());
  EXPECT_EQ(key_record_to_json(k), kMinimalWritten);
  // The hash comes back as a result that can fail, so it is checked here before use. Other tests
  // dereference it directly.
  auto h = key_record_row_hash(k);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, sha_hex(kMinimalCanonical));
  // A fixed digest, so this check does not lean on sha_hex. If it changes, hashes computed earlier
  // for the same record no longer match.
  EXPECT_EQ(*h, "f192ad43e5051be807df15c357e09397fa203fb8e9f90c306f2a9f742f7db0cf");
}

TEST(KeyRecord, OptionalMembersAbsentOrNullReadAlike) {
  KeyRecord a = read(kMinimal);
  std::string with_nulls(kMinimal);
  // Five of the six optional members. The sixth, roles, is left out on purpose: it may be absent,
  // but null is refused for it, as the table in RefusalTexts shows.
  for (auto m : {R"("pubkey_ml_dsa_65_base64":null)", R"("valid_until":null)", R"("scrub_signature_pqc":null)",
                 R"("pqc_completed_at":null)", R"("attestation_evidence":null)"}) {
    with_nulls = with_member(with_nulls, m);
  }
  KeyRecord b = read(with_nulls);
  EXPECT_EQ(a, b);
  EXPECT_EQ(key_record_to_json(b), kMinimalWritten);
  EXPECT_EQ(*key_record_row_hash(a), *key_record_row_hash(b));
}

TEST(KeyRecord, UnknownMembersOfAnyKindAreSkipped) {
  KeyRecord a = read(kMinimal);
  // Member names are matched with case, so Key_id is unknown and its number is ignored. Were it
  // taken for key_id, the integer would be refused as not a string, or the name as a duplicate.
  KeyRecord b = read(with_member(with_member(kMinimal, R"("extra":{"deep":[1,{"x":null}]})"), R"("Key_id":5)"));
  EXPECT_EQ(a, b);
}

TEST(KeyRecord, CompleteRecordWritesEveryMemberInDeclaredOrder) {
  // All 18 members in declared order, so the written text can be compared with the input itself
  // apart from the two edits below.
  std::string full = R"({"key_id":"k","pubkey_ed25519_base64":"e","pubkey_ml_dsa_65_base64":"m","algorithm":"hybrid",)"
                     R"("identity_type":"tovrel_holder","identity_ref":"r","valid_from":"2026-01-01T00:00:00Z",)"
                     R"("valid_until":"2027-01-01T00:00:00.000001Z","registration_envelope":null,)"
                     R"("original_content_hash":"h","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
                     R"("scrub_key_id":"k","scrub_timestamp":"2026-01-01T00:00:00.5Z","pqc_completed_at":"2026-01-03T00:00:00Z",)"
                     R"("dizoziz_row_hash":"old","roles":["b","a"],"attestation_evidence":{"z":1.50,"a":1e3}})";
  KeyRecord k = read(full);
  std::string expected = full;
  // Fractions are written with three, six or nine digits. Here .5 becomes .500, while the .000001
  // in valid_until already has six digits and stays. The 22 is the length of the text being
  // replaced.
  expected.replace(expected.find("2026-01-01T00:00:00.5Z"), 22, "2026-01-01T00:00:00.500Z");
  // Keys inside the evidence are sorted, but number texts survive: 1.50 keeps its trailing zero
  // and 1e3 is not expanded. The list of roles, in contrast to object keys, keeps its order b, a.
  expected.replace(expected.find(R"({"z":1.50,"a":1e3})"), 18, R"({"a":1e3,"z":1.50})");
  EXPECT_EQ(key_record_to_json(k), expected);
  // Seventeen members enter the hash; the envelope's null and the evidence's number texts are kept.
  EXPECT_EQ(*key_record_row_hash(k),
            sha_hex(R"({"algorithm":"hybrid","attestation_evidence":{"a":1e3,"z":1.50},"identity_ref":"r",)"
                    R"("identity_type":"tovrel_holder","key_id":"k","original_content_hash":"h",)"
                    R"("pqc_completed_at":"2026-01-03T00:00:00Z","pubkey_ed25519_base64":"e","pubkey_ml_dsa_65_base64":"m",)"
                    R"("registration_envelope":null,"roles":["b","a"],"scrub_key_id":"k","scrub_signature_classical":"c",)"
                    R"("scrub_signature_pqc":"p","scrub_timestamp":"2026-01-01T00:00:00.500Z","valid_from":"2026-01-01T00:00:00Z",)"
                    R"("valid_until":"2027-01-01T00:00:00.000001Z"})"));
}

// Each case copies the same record and changes it in one respect, so a difference in hash can come
// only from that change.
TEST(KeyRecord, HashIgnoresOwnHashAndTracksContent) {
  KeyRecord a = read(kMinimal);
  KeyRecord b = a;
  b.dizoziz_row_hash = "ffff";
  EXPECT_EQ(*key_record_row_hash(a), *key_record_row_hash(b));
  // 1.0 and 1 are different numbers to the hash.
  KeyRecord c = a;
  c.registration_envelope = js(R"({"a":"x","b":1.0})");
  EXPECT_NE(*key_record_row_hash(a), *key_record_row_hash(c));
  // Attaching the post-quantum half changes the hash.
  KeyRecord d = a;
  d.pubkey_ml_dsa_65_base64 = "m";
  d.scrub_signature_pqc = "p";
  d.pqc_completed_at = ts("2026-02-01T00:00:00Z");
  EXPECT_NE(*key_record_row_hash(a), *key_record_row_hash(d));
  // A present JSON null as evidence (a stored row) is hashed as null, unlike no evidence.
  KeyRecord e = a;
  e.attestation_evidence = json::Value();
  EXPECT_NE(*key_record_row_hash(a), *key_record_row_hash(e));
}

TEST(KeyRecord, EnvelopeObjectsAreSortedAndRepeatsKeepTheLastValue) {
  std::string rec(kMinimal);
  // Replaces the 15 characters of the envelope with one that repeats b. A repeat is allowed here
  // because the envelope is free JSON; a repeated member of the record itself is refused as a
  // duplicate field.
  rec.replace(rec.find(R"({"b":1,"a":"x"})"), 15, R"({"b":1,"a":"x","b":2})");
  KeyRecord k = read(rec);
  EXPECT_EQ(json::to_text(k.registration_envelope), R"({"a":"x","b":2})");
}

TEST(KeyRecord, TimesAreCutToMicrosecondsOnTheWayIn) {
  std::string rec(kMinimal);
  // Nine fraction digits, of which the last three are dropped and not rounded: .123456789 becomes
  // .123456, where rounding would give .123457.
  rec.replace(rec.find("2026-01-02T03:04:05.120Z"), 24, "2026-01-02T03:04:05.123456789Z");
  KeyRecord k = read(rec);
  EXPECT_EQ(k.scrub_timestamp, ts("2026-01-02T03:04:05.123456Z"));
}

// The hash cuts times to microseconds itself, even for a record built in memory and never read
// from JSON. Otherwise a row hashed before storing would no longer match after being loaded with
// coarser times.
TEST(KeyRecord, HashCoversTheStoredMicrosecondTimes) {
  KeyRecord a = read(kMinimal);
  KeyRecord b = a;
  b.valid_from.nanos += 999;  // a clock reading finer than any backend keeps
  EXPECT_EQ(*key_record_row_hash(a), *key_record_row_hash(b));
  // Now 1000 nanoseconds past the whole second, which is one full microsecond and survives the
  // cut, so the hash has to differ.
  b.valid_from.nanos += 1;
  EXPECT_NE(*key_record_row_hash(a), *key_record_row_hash(b));
}

TEST(KeyRecord, PositionalForms) {
  // The first 16 of the 18 elements in declared order. Absent optional members in the middle need
  // a null to hold their place; only the last two, roles and attestation_evidence, can be left off
  // the end. In the calls below the outer bracket is the wrapper and the inner one the record.
  const std::string head =
      R"("k","e",null,"hybrid","agent","r","2026-01-01T00:00:00Z",null,{},"h","c",null,"k","2026-01-01T00:00:00Z",null,"")";
  auto r16 = signed_key_record_from_json("[[" + head + "]]");
  ASSERT_TRUE(r16.has_value()) << r16.error().message();
  EXPECT_TRUE(r16->record.roles.empty());
  auto r17 = signed_key_record_from_json("[[" + head + R"(,["x"]]])");
  ASSERT_TRUE(r17.has_value());
  EXPECT_EQ(r17->record.roles, std::vector<std::string>{"x"});
  auto r18 = signed_key_record_from_json("[[" + head + R"(,[],{"t":1}]])");
  ASSERT_TRUE(r18.has_value());
  EXPECT_EQ(json::to_text(*r18->record.attestation_evidence), R"({"t":1})");
  // Written out as an object and read again, the record taken from an array must come back equal,
  // so both forms lead to the same value.
  auto obj = signed_key_record_from_json(wrap(key_record_to_json(r16->record)));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->record, r16->record);
}

TEST(KeyRecord, WrapperGivenAsOneElementArrayReadsLikeTheObject) {
  auto a = signed_key_record_from_json(wrap(kMinimal));
  // Whitespace after the closing bracket is accepted; other text there is refused as trailing
  // characters.
  auto b = signed_key_record_from_json("[" + std::string(kMinimal) + "]  \n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// One row of the refusal table: the whole input, and the expected reason without the position that
// message() adds.
struct Refusal {
  std::string text;
  std::string reason;
};

// Arrays nested to the given depth with nothing inside, so nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(KeyRecord, RefusalTexts) {
  const std::string m(kMinimal);
  std::string no_envelope = m;
  // Removes the member together with its trailing comma, so the text stays valid JSON and the
  // refusal is about the missing field, not the syntax.
  no_envelope.erase(no_envelope.find(R"("registration_envelope")"), std::string(R"("registration_envelope":{"b":1,"a":"x"},)").size());
  std::string bad_time = m;
  // The replacement is well formed but names month 13, which gives the out of range reason and not
  // a complaint about the form.
  bad_time.replace(bad_time.find("2026-01-02 03:04:05+01:00"), 25, "2026-13-02T03:04:05Z");
  std::string deep = m;
  // wrapper (1) + record (2) + 126 levels of envelope = 128
  deep.replace(deep.find(R"({"b":1,"a":"x"})"), 15, nested(126));
  // One level less, 1 + 1 + 125 = 127, is the deepest nesting that is still read.
  std::string deep_ok = m;
  deep_ok.replace(deep_ok.find(R"({"b":1,"a":"x"})"), 15, nested(125));

  // Missing fields are reported in declared order, so a record with only key_id names
  // pubkey_ed25519_base64. For arrays the length is the zero-based index of the first required
  // element not found: after "k","e" the absent third element is optional and passed over, and
  // algorithm at index 3 is missing, hence 3 and not 2. A repeated member is refused even when the
  // second value is null.
  const std::vector<Refusal> table = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"42", "invalid type: integer `42`, expected struct SignedKeyRecord"},
      {"\"x\"", "invalid type: string \"x\", expected struct SignedKeyRecord"},
      {"[]", "invalid length 0, expected struct SignedKeyRecord with 1 element"},
      {"{}", "missing field `record`"},
      {R"({"other":1})", "missing field `record`"},
      {"{\"record\":" + m + ",\"record\":" + m + "}", "duplicate field `record`"},
      {"[" + m + "," + m + "]", "trailing characters"},
      {wrap(m) + "x", "trailing characters"},
      {wrap(m) + " {}", "trailing characters"},
      {wrap(no_envelope), "missing field `registration_envelope`"},
      {wrap(R"({"key_id":"k"})"), "missing field `pubkey_ed25519_base64`"},
      {wrap(R"({"pubkey_ed25519_base64":"x"})"), "missing field `key_id`"},
      {wrap(with_member(m, R"("roles":null)")), "invalid type: null, expected a sequence"},
      {wrap(with_member(m, R"("roles":[1])")), "invalid type: integer `1`, expected a string"},
      {wrap(with_member(m, R"("key_id":"again")")), "duplicate field `key_id`"},
      {wrap(with_member(with_member(m, R"("attestation_evidence":1)"), R"("attestation_evidence":null)")),
       "duplicate field `attestation_evidence`"},
      {wrap(with_member(m, R"("valid_until":5)")),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {wrap(with_member(m, R"("pubkey_ml_dsa_65_base64":true)")), "invalid type: boolean `true`, expected a string"},
      {wrap(bad_time), "input is out of range"},
      {wrap(R"(["k","e"])"), "invalid length 3, expected struct KeyRecord with 18 elements"},
      {wrap("[]"), "invalid length 0, expected struct KeyRecord with 18 elements"},
      {wrap("7"), "invalid type: integer `7`, expected struct KeyRecord"},
      {wrap(deep), "recursion limit exceeded"},
  };
  // The reason must match exactly, while the position is only checked for being there, so the
  // table does not depend on line and column numbers. ASSERT ends the test at the first input that
  // is wrongly accepted, because error() has no meaning then.
  for (const auto& row : table) {
    auto r = signed_key_record_from_json(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().reason, row.reason) << row.text;
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(signed_key_record_from_json(wrap(deep_ok)).has_value());
}

// A null envelope counts as present: it is read, held as JSON null and written back as null. Only
// leaving the member out gives the missing field refusal.
TEST(KeyRecord, EmptyRowHashAndEnvelopeNullAreAccepted) {
  std::string m(kMinimal);
  m.replace(m.find(R"({"b":1,"a":"x"})"), 15, "null");
  KeyRecord k = read(m);
  EXPECT_TRUE(k.registration_envelope.is_null());
  EXPECT_NE(key_record_to_json(k).find(R"("registration_envelope":null)"), std::string::npos);
}

// Nineteen elements, one more than the record has. All 18 are read first, and the extra 1 is then
// refused where the closing bracket should be.
TEST(KeyRecord, ArrayTooLongIsTrailingCharacters) {
  const std::string head =
      R"("k","e",null,"hybrid","agent","r","2026-01-01T00:00:00Z",null,{},"h","c",null,"k","2026-01-01T00:00:00Z",null,"",[],null,1)";
  auto r = signed_key_record_from_json("[[" + head + "]]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "trailing characters");
}

TEST(Timestamps, WrittenForms) {
  // 1767323045 seconds is 2026-01-02T03:04:05Z. The fraction takes the shortest of zero, three,
  // six or nine digits that loses nothing, so 120'000'000 ns gives .120 and 1 ns gives nine
  // digits. The leap second case starts 54 seconds later, at second 59.
  auto at = [](std::uint32_t nanos) { return json::format_rfc3339(json::Timestamp{1767323045, nanos}); };
  EXPECT_EQ(at(0), "2026-01-02T03:04:05Z");
  EXPECT_EQ(at(120'000'000), "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(at(1'000), "2026-01-02T03:04:05.000001Z");
  EXPECT_EQ(at(1), "2026-01-02T03:04:05.000000001Z");
  // A leap second is held as second 59 running past a whole second.
  EXPECT_EQ(json::format_rfc3339(json::Timestamp{1767323099, 1'000'000'000}), "2026-01-02T03:04:60Z");
}

// Strict about the form yet open to a few variants: a space or a small t may stand between date
// and time. Bad input gives an empty optional and no error text. An offset needs its colon and a
// minute below 60, and trailing blanks are not trimmed.
TEST(ParseOptionalRfc3339, StrictForm) {
  EXPECT_EQ(parse_optional_rfc3339("2026-01-02T03:04:05Z"), ts("2026-01-02T03:04:05Z"));
  EXPECT_EQ(parse_optional_rfc3339("2026-01-02 03:04:05.5+01:00"), ts("2026-01-02T02:04:05.5Z"));
  // The three bytes are the UTF-8 form of the minus sign U+2212, accepted in place of a hyphen in
  // the offset. The literal is split because the hex escape would otherwise swallow the digits 01
  // that follow it.
  EXPECT_EQ(parse_optional_rfc3339("2026-01-02t03:04:05\xE2\x88\x92" "01:00"), ts("2026-01-02T04:04:05Z"));
  EXPECT_FALSE(parse_optional_rfc3339("2026-01-02"));
  EXPECT_FALSE(parse_optional_rfc3339("2026-01-02T03:04:05+0100"));
  EXPECT_FALSE(parse_optional_rfc3339("2026-01-02T03:04:05Z "));
  EXPECT_FALSE(parse_optional_rfc3339("2026-01-02T03:04:05+01:60"));
  EXPECT_FALSE(parse_optional_rfc3339(""));
}

// One object is reused for the three calls, and each output holds a single member, so setting the
// field again replaces the earlier value. Bytes become an array of numbers, an empty span stays an
// empty array, and only nullopt becomes null.
TEST(SerializeAttestationEvidenceField, Bytes) {
  json::Object o;
  const std::uint8_t two[] = {0, 255};
  serialize_attestation_evidence_field(o, std::span<const std::uint8_t>(two));
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"attestation_evidence":[0,255]})");
  serialize_attestation_evidence_field(o, std::span<const std::uint8_t>());
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"attestation_evidence":[]})");
  serialize_attestation_evidence_field(o, std::nullopt);
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"attestation_evidence":null})");
}

TEST(AttestationEvidence, ReadsObjectAndArrayForms) {
  auto a = attestation_evidence_from_value(js(
      R"({"nonce_captured_at":"2026-01-01T00:00:00Z","platform_attestation":{"Software":{"key_derivation":"random","storage":"memory","security_warning":"w"}},"x":1})"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->nonce_captured_at, ts("2026-01-01T00:00:00Z"));
  EXPECT_EQ(platform_hardware_type(a->platform_attestation), errors::HardwareType::SoftwareOnly);
  // The array form has platform_attestation first and the time second. The variant's content may
  // be an array as well, in the order key_derivation, storage, security_warning.
  auto b = attestation_evidence_from_value(
      js(R"([{"Software":["random","memory","w"]},"2026-01-01T00:00:00Z"])"));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, *b);
  auto c = attestation_evidence_from_value(js(R"({"nonce_captured_at":"2026-01-01T00:00:00Z"})"));
  ASSERT_FALSE(c);
  // Errors from an already parsed value carry no line or column, so the whole message can be
  // compared here.
  EXPECT_EQ(c.error().message(), "missing field `platform_attestation`");
  auto d = attestation_evidence_from_value(js(R"([{"Software":["random","memory","w"]}])"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid length 1, expected struct AttestationEvidence with 2 elements");
}

}  // namespace
}  // namespace quarn::federation

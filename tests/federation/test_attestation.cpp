/*
 * Checks how an attestation record is read from JSON, written back and hashed, byte for byte. Text
 * enters through signed_attestation_from_json, which wants the record inside an outer object or a
 * one-element array. The resulting struct goes to attestation_to_json for text in declared member
 * order, or to attestation_row_hash for a digest over text with sorted keys. The tests share three
 * constant texts of one small record: as input, as written and as hashed. Many cases splice a
 * member into the input or change a field of the struct, then compare text, digest or refusal
 * reason.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/attestation.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// Only the eleven required members.
constexpr std::string_view kRequired =
    R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches",)"
    R"("asserted_at":"2024-01-02T03:04:05+02:00","attestation_envelope":{"n":1.50,"m":-0,"i":10},)"
    R"("original_content_hash":"hh","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2024-05-01T12:00:00.120Z","dizoziz_row_hash":""})";

// What the writer makes of kRequired. The asserted time moves from 03:04:05+02:00 to 01:04:05Z,
// the envelope keys are sorted, and -0 becomes 0 while 1.50 keeps its last zero. Optional members
// without a value, and later members still at their defaults, are left out.
constexpr std::string_view kRequiredWritten =
    R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches",)"
    R"("asserted_at":"2024-01-02T01:04:05Z","attestation_envelope":{"i":10,"m":0,"n":1.50},)"
    R"("original_content_hash":"hh","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2024-05-01T12:00:00.120Z","dizoziz_row_hash":""})";

// The text under the row hash: the same values with the top-level keys sorted too.
// dizoziz_row_hash is missing here although the written form has it, because a record's hash
// cannot cover itself.
constexpr std::string_view kRequiredCanonical =
    R"({"asserted_at":"2024-01-02T01:04:05Z","attestation_envelope":{"i":10,"m":0,"n":1.50},"attestation_id":"a1",)"
    R"("attestation_type":"vouches","attested_key_id":"k2","attesting_key_id":"k1","original_content_hash":"hh",)"
    R"("scrub_key_id":"k1","scrub_signature_classical":"sig","scrub_timestamp":"2024-05-01T12:00:00.120Z"})";

// Splices the member in right after the opening brace, so {"a":1} with "b":2 gives {"b":2,"a":1}.
// The added comma means the record must already hold at least one member. Naming a member the
// record already has produces a duplicate key, which RefusalTexts relies on.
std::string with_member(std::string_view record, std::string_view member) {
  std::string s(record);
  s.insert(1, std::string(member) + ",");
  return s;
}

// The reader expects the record under an "attestation" key; a bare record would be taken for the
// outer object itself.
std::string wrap(std::string_view rec) { return "{\"attestation\":" + std::string(rec) + "}"; }

// A failed read is reported with its message but does not stop the test: an empty Attestation is
// returned, so later comparisons in the same test may fail as a consequence.
Attestation read(std::string_view rec) {
  auto r = signed_attestation_from_json(wrap(rec));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->attestation : Attestation{};
}

TEST(Attestation, RequiredMembersOnly) {
  // Members the record does not know, whether scalar or nested, are skipped. The comparison with a
  // plain read further down shows that they leave no trace in the struct.
  Attestation a = read(with_member(kRequired, R"("signature":"ignored","extra":{"x":[1]})"));
  EXPECT_FALSE(a.weight);
  EXPECT_FALSE(a.expires_at);
  EXPECT_FALSE(a.scrub_signature_pqc);
  EXPECT_FALSE(a.pqc_completed_at);
  EXPECT_TRUE(a.subject_key_ids.empty());
  EXPECT_FALSE(a.withdraws_admission_rule);
  EXPECT_EQ(a.cohort_scope, "federation");
  EXPECT_EQ(a.tier, "federation");
  EXPECT_FALSE(a.promoted_at);
  EXPECT_EQ(a, read(kRequired));
  EXPECT_EQ(attestation_to_json(a), kRequiredWritten);
  EXPECT_EQ(*attestation_row_hash(a), sha_hex(kRequiredCanonical));
  // The digest is also pinned as a literal. The line above would still pass if the canonical text
  // and the code changed together; this one would not, and hashes already stored depend on it.
  EXPECT_EQ(*attestation_row_hash(a), "8a78a1ba39b88f3a3b6021a9a71d0732c4fc1839b074e55e3d4b992dc3a04e67");
}

// Sets each optional member and moves the defaulted ones off their defaults, so the whole declared
// order shows. Members from subject_key_ids onward come after dizoziz_row_hash, and the repeated
// "s1" is kept in both the text and the hash.
TEST(Attestation, EveryMemberWritten) {
  Attestation a = read(kRequired);
  a.weight = 0.25;
  a.expires_at = ts("2025-01-01T00:00:00.123456789Z");
  a.scrub_signature_pqc = "pq";
  a.pqc_completed_at = ts("2024-05-02T00:00:00Z");
  a.subject_key_ids = {"s1", "s1"};
  a.withdraws_admission_rule = 3;
  a.cohort_scope = "self";
  a.tier = "local";
  a.promoted_at = ts("2024-06-01T00:00:00.000123Z");
  // The plain writer keeps all nine digits of the expiry, .123456789, whereas the hash below sees
  // .123456. The two texts therefore differ in more than key order.
  EXPECT_EQ(attestation_to_json(a),
            R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches",)"
            R"("weight":0.25,"asserted_at":"2024-01-02T01:04:05Z","expires_at":"2025-01-01T00:00:00.123456789Z",)"
            R"("attestation_envelope":{"i":10,"m":0,"n":1.50},"original_content_hash":"hh","scrub_signature_classical":"sig",)"
            R"("scrub_signature_pqc":"pq","scrub_key_id":"k1","scrub_timestamp":"2024-05-01T12:00:00.120Z",)"
            R"("pqc_completed_at":"2024-05-02T00:00:00Z","dizoziz_row_hash":"","subject_key_ids":["s1","s1"],)"
            R"("withdraws_admission_rule":3,"cohort_scope":"self","tier":"local","promoted_at":"2024-06-01T00:00:00.000123Z"})");
  // The hash sees the expiry as it is stored: whole microseconds.
  EXPECT_EQ(*attestation_row_hash(a),
            sha_hex(R"({"asserted_at":"2024-01-02T01:04:05Z","attestation_envelope":{"i":10,"m":0,"n":1.50},)"
                    R"("attestation_id":"a1","attestation_type":"vouches","attested_key_id":"k2","attesting_key_id":"k1",)"
                    R"("cohort_scope":"self","expires_at":"2025-01-01T00:00:00.123456Z","original_content_hash":"hh",)"
                    R"("pqc_completed_at":"2024-05-02T00:00:00Z","promoted_at":"2024-06-01T00:00:00.000123Z",)"
                    R"("scrub_key_id":"k1","scrub_signature_classical":"sig","scrub_signature_pqc":"pq",)"
                    R"("scrub_timestamp":"2024-05-01T12:00:00.120Z","subject_key_ids":["s1","s1"],"tier":"local",)"
                    R"("weight":0.25,"withdraws_admission_rule":3})"));
  // Read back, the record is equal but for the time cut to microseconds.
  auto back = signed_attestation_from_json(wrap(attestation_to_json(a)));
  // The wrapped text must parse before the result is dereferenced, hence ASSERT and not EXPECT.
  ASSERT_TRUE(back.has_value());
  Attestation expected = a;
  expected.expires_at = ts("2025-01-01T00:00:00.123456Z");
  EXPECT_EQ(back->attestation, expected);
}

TEST(Attestation, WeightForms) {
  Attestation a = read(kRequired);
  // Writes the record with the given weight and cuts out just the number's text. It changes the
  // shared record a, so each call overwrites the weight of the one before.
  auto weight_text = [&](double w) {
    a.weight = w;
    std::string s = attestation_to_json(a);
    // 9 is the length of "weight": with its quotes and colon. The number ends at the next comma,
    // which is there because asserted_at follows weight in the written order.
    auto at = s.find("\"weight\":") + 9;
    return s.substr(at, s.find(',', at) - at);
  };
  // A whole number keeps a ".0", so that it still reads as floating point. These texts go into the
  // hash, so another spelling of the same value would change stored digests.
  EXPECT_EQ(weight_text(1.0), "1.0");
  EXPECT_EQ(weight_text(0.25), "0.25");
  EXPECT_EQ(weight_text(100.0), "100.0");
  // Small values stay in plain decimals at 0.00001 but have an exponent at 1.5e-7. On the large
  // side 100.0 is plain and 1e16 gets an exponent with a plus sign.
  EXPECT_EQ(weight_text(0.00001), "0.00001");
  EXPECT_EQ(weight_text(1e16), "1e+16");
  EXPECT_EQ(weight_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(weight_text(0.0), "0.0");
  // The sign of a floating-point zero is kept, unlike the integer -0 in the envelope, which is
  // written as 0.
  EXPECT_EQ(weight_text(-0.0), "-0.0");
  EXPECT_EQ(weight_text(0.1), "0.1");
  EXPECT_EQ(weight_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(weight_text(std::nan("")), "null");

  // An integer is accepted for the weight, but becomes a double on reading, so 1 comes back out as
  // 1.0.
  Attestation one = read(with_member(kRequired, R"("weight":1)"));
  ASSERT_TRUE(one.weight);
  EXPECT_EQ(*one.weight, 1.0);
  EXPECT_NE(attestation_to_json(one).find(R"("weight":1.0,)"), std::string::npos);
  EXPECT_EQ(read(with_member(kRequired, R"("weight":null)")), read(kRequired));
  // A non-finite weight is written as null and so comes back absent.
  a.weight = std::numeric_limits<double>::infinity();
  auto back = signed_attestation_from_json(wrap(attestation_to_json(a)));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->attestation.weight);
}

// Members at their defaults are left out of the hashed text, so a record that spells out an empty
// list and "federation" hashes like one that lacks them. Writing the defaults into the canonical
// text would change the hash of each record that does not carry them.
TEST(Attestation, DefaultedLaterMembersKeepOldHashes) {
  Attestation a = read(kRequired);
  Attestation b = read(with_member(kRequired, R"("subject_key_ids":[],"cohort_scope":"federation","tier":"federation")"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(*attestation_row_hash(a), *attestation_row_hash(b));
  // tier and cohort_scope are kept as given: no case folding and no check against a list of known
  // values on reading.
  Attestation upper = read(with_member(kRequired, R"("tier":"LOCAL","cohort_scope":"galaxy")"));
  EXPECT_EQ(upper.tier, "LOCAL");
  EXPECT_EQ(upper.cohort_scope, "galaxy");
  Attestation one = a;
  one.subject_key_ids = {"s"};
  // subject_key_ids is hashed as a list and not as a set, so a repeated id changes the digest.
  Attestation twice = a;
  twice.subject_key_ids = {"s", "s"};
  EXPECT_NE(*attestation_row_hash(one), *attestation_row_hash(twice));
}

TEST(Attestation, HashTracksSignedAndPromotedMembers) {
  Attestation base = read(kRequired);
  const std::string h = *attestation_row_hash(base);
  Attestation x = base;
  // The record's own hash field does not feed the digest, so the digest can be computed before or
  // after the field is filled in.
  x.dizoziz_row_hash = "anything";
  EXPECT_EQ(*attestation_row_hash(x), h);
  // Each call mutates a fresh copy of base, so one change cannot mask or cause the result of
  // another.
  auto changes = [&](auto mutate) {
    Attestation c = base;
    mutate(c);
    return *attestation_row_hash(c) != h;
  };
  EXPECT_TRUE(changes([](Attestation& c) { c.scrub_signature_pqc = "p"; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.pqc_completed_at = Timestamp{1, 0}; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.tier = "local"; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.promoted_at = Timestamp{1, 0}; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.cohort_scope = "self"; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.attestation_type = "other"; }));
  EXPECT_TRUE(changes([](Attestation& c) { c.weight = 1.0; }));
  // 1.5 and 1.50 are equal as numbers, but the envelope keeps the text of its numbers, so the
  // digest differs. The other two members match the base envelope.
  EXPECT_TRUE(changes([](Attestation& c) { c.attestation_envelope = js(R"({"i":10,"m":0,"n":1.5})"); }));
}

// The rule number must fit in 0 to 255; both ends are read here, and null counts as absent.
TEST(Attestation, WithdrawsAdmissionRuleRange) {
  EXPECT_EQ(*read(with_member(kRequired, R"("withdraws_admission_rule":0)")).withdraws_admission_rule, 0);
  EXPECT_EQ(*read(with_member(kRequired, R"("withdraws_admission_rule":255)")).withdraws_admission_rule, 255);
  EXPECT_FALSE(read(with_member(kRequired, R"("withdraws_admission_rule":null)")).withdraws_admission_rule);
  struct Row {
    const char* value;
    const char* reason;
  };
  // The form of the number decides the reason. 256 and -1 are integers outside the range, an
  // "invalid value"; 2.0 and 1e2 have a whole value but are written with a point or an exponent,
  // so they are an "invalid type". The reason quotes the number as it was written.
  const Row rows[] = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"2.5", "invalid type: floating point `2.5`, expected u8"},
      {"2.0", "invalid type: floating point `2.0`, expected u8"},
      {"1e2", "invalid type: floating point `1e2`, expected u8"},
      {"\"3\"", "invalid type: string \"3\", expected u8"},
  };
  for (const auto& row : rows) {
    auto r = signed_attestation_from_json(
        wrap(with_member(kRequired, std::string(R"("withdraws_admission_rule":)") + row.value)));
    ASSERT_FALSE(r.has_value()) << row.value;
    EXPECT_EQ(r.error().reason, row.reason);
  }
}

// One input and the exact reason it must give. The text is the whole document, outer wrapper
// included, so that faults in the wrapper can be listed too.
struct Refusal {
  std::string text;
  std::string reason;
};

TEST(Attestation, RefusalTexts) {
  const std::string m(kRequired);
  std::string no_envelope = m;
  // Erases the member together with its trailing comma, leaving valid JSON, so the refusal is
  // about the missing member and not about syntax.
  no_envelope.erase(no_envelope.find(R"("attestation_envelope")"),
                    std::string(R"("attestation_envelope":{"n":1.50,"m":-0,"i":10},)").size());
  // In the positional row four elements are given but the reason says 5: the fifth place, weight,
  // may be absent and is passed over, and the count stops at the next place, asserted_at, which is
  // required. The three expiry rows separate a text that ends too early, one with something left
  // over, and one with a wrong character where the offset belongs.
  const std::vector<Refusal> table = {
      {"[]", "invalid length 0, expected struct SignedAttestation with 1 element"},
      {"{}", "missing field `attestation`"},
      {"null", "invalid type: null, expected struct SignedAttestation"},
      {wrap(m) + " " + wrap(m), "trailing characters"},
      {wrap("5"), "invalid type: integer `5`, expected struct Attestation"},
      {wrap(no_envelope), "missing field `attestation_envelope`"},
      {wrap(with_member(m, R"("attestation_id":"a")")), "duplicate field `attestation_id`"},
      {wrap(R"(["a","k1","k2","t"])"), "invalid length 5, expected struct Attestation with 20 elements"},
      {wrap(with_member(m, R"("subject_key_ids":null)")), "invalid type: null, expected a sequence"},
      {wrap(with_member(m, R"("subject_key_ids":["a",1])")), "invalid type: integer `1`, expected a string"},
      {wrap(with_member(m, R"("weight":"1")")), "invalid type: string \"1\", expected f64"},
      {wrap(with_member(m, R"("tier":null)")), "invalid type: null, expected a string"},
      {wrap(with_member(m, R"("expires_at":"2024-01-01")")), "premature end of input"},
      {wrap(with_member(m, R"("expires_at":"2024-01-01T00:00:00Zx")")), "trailing input"},
      {wrap(with_member(m, R"("expires_at":"2024-01-01T00:00:00?")")), "input contains invalid characters"},
  };
  for (const auto& row : table) {
    auto r = signed_attestation_from_json(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().reason, row.reason) << row.text;
  }
  std::string envelope_null = m;
  // 24 is the length of the envelope text being replaced. The envelope must be present, but any
  // JSON value will do as far as this shows for null: it is kept as a null value and not treated
  // as missing.
  envelope_null.replace(envelope_null.find(R"({"n":1.50,"m":-0,"i":10})"), 24, "null");
  EXPECT_TRUE(read(envelope_null).attestation_envelope.is_null());
}

// The record may also come as an array of twenty values in declared order, with null in the places
// of absent optional members. The outer object then becomes an array of one element.
TEST(Attestation, PositionalTwentyReadsLikeObject) {
  const std::string twenty =
      R"(["a1","k1","k2","vouches",null,"2024-01-02T03:04:05+02:00",null,{"n":1.50,"m":-0,"i":10},"hh","sig",null,"k1",)"
      R"("2024-05-01T12:00:00.120Z",null,"",[],null,"federation","federation",null])";
  auto r = signed_attestation_from_json("[" + twenty + "]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->attestation, read(kRequired));
  // Drops the closing bracket and adds a 21st element, then closes both arrays. The surplus is
  // refused as trailing characters, not as a wrong length.
  auto longer = signed_attestation_from_json("[" + twenty.substr(0, twenty.size() - 1) + ",1]]");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().reason, "trailing characters");
}

TEST(Attestation, Helpers) {
  EXPECT_TRUE(is_referencing_attestation_type("recants"));
  EXPECT_TRUE(is_referencing_attestation_type("withdraws"));
  EXPECT_TRUE(is_referencing_attestation_type("supersedes"));
  // The type names are matched whole and with case, so neither "Withdraws" nor "withdraw" counts
  // as referencing.
  EXPECT_FALSE(is_referencing_attestation_type("Withdraws"));
  EXPECT_FALSE(is_referencing_attestation_type("withdraw"));
  EXPECT_EQ(default_attestation_tier(), "federation");
  EXPECT_EQ(envelope_references_attestation_id(js(R"({"references_attestation_id":"x"})")), "x");
  // An id is returned when the envelope is an object and the member is a string; a number, an
  // array envelope or a missing member gives no value and no error.
  EXPECT_FALSE(envelope_references_attestation_id(js(R"({"references_attestation_id":7})")));
  EXPECT_FALSE(envelope_references_attestation_id(js(R"(["references_attestation_id"])")));
  EXPECT_FALSE(envelope_references_attestation_id(js(R"({})")));
}

// Each element of the list has the same text as the record written alone, joined by commas without
// spaces.
TEST(Attestation, ListForm) {
  EXPECT_EQ(serialize_attestation_list({}), "[]");
  std::vector<Attestation> one{read(kRequired)};
  EXPECT_EQ(serialize_attestation_list(one), "[" + std::string(kRequiredWritten) + "]");
  std::vector<Attestation> two{read(kRequired), read(kRequired)};
  EXPECT_EQ(serialize_attestation_list(two),
            "[" + std::string(kRequiredWritten) + "," + std::string(kRequiredWritten) + "]");
}

TEST(Attestation, EnvelopeNumbersKeepTheirText) {
  Attestation a = read(kRequired);
  const json::Object* env = a.attestation_envelope.if_object();
  ASSERT_NE(env, nullptr);
  // The trailing zero of 1.50 survives, while the integer -0 is normalised to 0. Reading numbers
  // into doubles would lose this text and with it the hash.
  EXPECT_EQ(env->find("n")->number_text(), "1.50");
  EXPECT_EQ(env->find("m")->number_text(), "0");
  EXPECT_EQ(env->find("i")->number_text(), "10");
  // An integer beyond the 64-bit ranges keeps its text.
  std::string big(kRequired);
  // 6 is the length of "i":10, the piece replaced.
  big.replace(big.find(R"("i":10)"), 6, R"("i":123456789012345678901234567890)");
  EXPECT_EQ(read(big).attestation_envelope.get("i")->number_text(), "123456789012345678901234567890");
}

}  // namespace
}  // namespace quarn::federation

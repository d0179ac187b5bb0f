/*
 * Checks reading, writing and hashing of revocations against fixed texts. kRevocation is the
 * input, kWritten is what the writer must return, and kCanonical is the text whose digest must
 * equal the row hash. Most tests make a variant by adding a member to the input or editing it,
 * then compare the result with another variant or with an equally edited kCanonical. A new field
 * or a changed time format therefore touches the three texts together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/revocation.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// This input is valid but not in written form: one time has an offset, two have short fractions,
// and the envelope has z before a.
constexpr std::string_view kRevocation =
    R"({"revocation_id":"r1","revoked_key_id":"k2","revoking_key_id":"k1","revoked_at":"2025-03-01T12:00:00+02:00",)"
    R"("effective_at":"2025-03-01T10:00:00.1Z","revocation_envelope":{"z":1,"a":[true]},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"c","scrub_key_id":"k1","scrub_timestamp":"2025-03-01T10:00:00.1234Z","dizoziz_row_hash":""})";

// Times come out in UTC, 12:00+02:00 as 10:00Z, with fractions filled up to three or six digits:
// .1 gives .100 and .1234 gives .123400. Envelope keys are sorted, while the record's own members
// keep their fixed order.
constexpr std::string_view kWritten =
    R"({"revocation_id":"r1","revoked_key_id":"k2","revoking_key_id":"k1","revoked_at":"2025-03-01T10:00:00Z",)"
    R"("effective_at":"2025-03-01T10:00:00.100Z","revocation_envelope":{"a":[true],"z":1},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"c","scrub_key_id":"k1","scrub_timestamp":"2025-03-01T10:00:00.123400Z","dizoziz_row_hash":""})";

// Here the record's own keys are sorted as well, and dizoziz_row_hash is left out so that its
// value cannot alter the hash.
constexpr std::string_view kCanonical =
    R"({"effective_at":"2025-03-01T10:00:00.100Z","original_content_hash":"ab","revocation_envelope":{"a":[true],"z":1},)"
    R"("revocation_id":"r1","revoked_at":"2025-03-01T10:00:00Z","revoked_key_id":"k2","revoking_key_id":"k1",)"
    R"("scrub_key_id":"k1","scrub_signature_classical":"c","scrub_timestamp":"2025-03-01T10:00:00.123400Z"})";

// Inserts right after the opening brace and adds a comma, so the record must be an object with at
// least one member. A name already in the record becomes a duplicate, which the refusal table
// uses.
std::string with_member(std::string_view record, std::string_view member) {
  std::string s(record);
  s.insert(1, std::string(member) + ",");
  return s;
}

// Wraps the record in the signed form, the only one parsed here. A failure is reported and a
// default record returned, so the test goes on.
Revocation read(std::string_view rec) {
  auto r = signed_revocation_from_json("{\"revocation\":" + std::string(rec) + "}");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->revocation : Revocation{};
}

TEST(Revocation, ReadsWritesAndHashes) {
  Revocation r = read(kRevocation);
  EXPECT_EQ(r.observed_region, "us");
  EXPECT_EQ(r.revoked_at, ts("2025-03-01T10:00:00Z"));
  EXPECT_EQ(revocation_to_json(r), kWritten);
  EXPECT_EQ(*revocation_row_hash(r), sha_hex(kCanonical));
  // The literal digest still catches a change that alters the hashing code and kCanonical in the
  // same way.
  EXPECT_EQ(*revocation_row_hash(r), "4de728050d76729c0ac5ec1658eda6779eb0b49174afca6a62ae5e22807e36e9");
}

TEST(Revocation, DefaultRegionIsLeftOutOfJsonAndHash) {
  Revocation absent = read(kRevocation);
  // Spelling out the default gives the same record as leaving it out, so older and newer texts of
  // one revocation share a hash.
  Revocation us = read(with_member(kRevocation, R"("observed_region":"us")"));
  EXPECT_EQ(absent, us);
  EXPECT_EQ(*revocation_row_hash(absent), *revocation_row_hash(us));
  EXPECT_EQ(revocation_to_json(us).find("observed_region"), std::string::npos);

  Revocation eu = read(with_member(kRevocation, R"("observed_region":"eu")"));
  EXPECT_NE(*revocation_row_hash(eu), *revocation_row_hash(us));
  std::string canonical_eu(kCanonical);
  // In sorted order observed_region comes just before original_content_hash, so the member is
  // inserted there.
  canonical_eu.insert(canonical_eu.find(R"("original_content_hash")"), R"("observed_region":"eu",)");
  EXPECT_EQ(*revocation_row_hash(eu), sha_hex(canonical_eu));

  // The comparison with the default is exact: "US" and the empty string are both different values
  // and are written out. A region name is free text, so "mars" is kept too.
  Revocation upper = read(with_member(kRevocation, R"("observed_region":"US")"));
  EXPECT_NE(revocation_to_json(upper).find(R"("observed_region":"US","dizoziz_row_hash")"), std::string::npos);
  Revocation empty = read(with_member(kRevocation, R"("observed_region":"")"));
  EXPECT_NE(revocation_to_json(empty).find(R"("observed_region":"")"), std::string::npos);
  Revocation other = read(with_member(kRevocation, R"("observed_region":"mars")"));
  EXPECT_EQ(other.observed_region, "mars");
}

// Null and absent both mean no reason and leave no trace in the hash, whereas an empty string is
// written and hashed.
TEST(Revocation, ReasonNullAndAbsentAgreeButEmptyReasonCounts) {
  Revocation absent = read(kRevocation);
  Revocation null_reason = read(with_member(kRevocation, R"("reason":null)"));
  Revocation empty = read(with_member(kRevocation, R"("reason":"")"));
  EXPECT_EQ(absent, null_reason);
  EXPECT_EQ(*revocation_row_hash(absent), *revocation_row_hash(null_reason));
  EXPECT_NE(*revocation_row_hash(absent), *revocation_row_hash(empty));
  EXPECT_NE(revocation_to_json(empty).find(R"("revoking_key_id":"k1","reason":"")"), std::string::npos);
}

TEST(Revocation, HashBehaviour) {
  Revocation a = read(kRevocation);
  Revocation b = a;
  b.dizoziz_row_hash = "x";
  EXPECT_EQ(*revocation_row_hash(a), *revocation_row_hash(b));
  Revocation c = a;
  // Only the order of the envelope's keys differs from the input, and canonical sorting removes
  // that difference.
  c.revocation_envelope = js(R"({"a":[true],"z":1})");
  EXPECT_EQ(*revocation_row_hash(a), *revocation_row_hash(c));
  Revocation d = a;
  // Once set, the PQC signature and its time are part of the hash, so filling them in later
  // changes the row hash.
  d.scrub_signature_pqc = "p";
  d.pqc_completed_at = ts("2025-03-02T00:00:00Z");
  EXPECT_NE(*revocation_row_hash(a), *revocation_row_hash(d));
}

TEST(Revocation, NullEnvelopeIsAValue) {
  std::string rec(kRevocation);
  // 18 is the length of the envelope text being replaced. A null envelope stays in the canonical
  // text as null, unlike a null reason, which is dropped.
  rec.replace(rec.find(R"({"z":1,"a":[true]})"), 18, "null");
  Revocation r = read(rec);
  EXPECT_TRUE(r.revocation_envelope.is_null());
  std::string canonical(kCanonical);
  canonical.replace(canonical.find(R"({"a":[true],"z":1})"), 18, "null");
  EXPECT_EQ(*revocation_row_hash(r), sha_hex(canonical));
}

TEST(Revocation, PositionalForm) {
  // The fifteen values follow the record's fixed order, with null for the absent reason, PQC
  // signature and PQC time. The wrapper is an array here as well.
  const std::string fifteen =
      R"(["r1","k2","k1",null,"2025-03-01T12:00:00+02:00","2025-03-01T10:00:00.1Z",{"z":1,"a":[true]},"ab","c",null,"k1",)"
      R"("2025-03-01T10:00:00.1234Z",null,"us",""])";
  auto r = signed_revocation_from_json("[" + fifteen + "]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->revocation, read(kRevocation));
}

// The expected text is compared with the error's reason field, not with message(), which read
// prints.
struct Refusal {
  std::string text;
  std::string reason;
};

TEST(Revocation, RefusalTexts) {
  const std::string m(kRevocation);
  auto wrap = [](const std::string& rec) { return "{\"revocation\":" + rec + "}"; };
  std::string fourteen =
      R"(["r1","k2","k1",null,"2025-03-01T12:00:00+02:00","2025-03-01T10:00:00.1Z",{},"ab","c",null,"k1","2025-03-01T10:00:00Z",null,"us"])";
  std::string sixteen = fourteen;
  // Inserting before the closing bracket adds the fifteenth value and one too many.
  sixteen.insert(sixteen.size() - 1, R"(,"",1)");
  std::string deep = m;
  // 126 arrays plus the record and the wrapper around them make 128 levels, one more than may be
  // nested.
  deep.replace(deep.find(R"({"z":1,"a":[true]})"), 18, std::string(126, '[') + std::string(126, ']'));
  // This reader works on text, so surplus elements show up as trailing characters and not as a
  // wrong length. Three elements give length 4 because reason, the fourth, may be absent, and the
  // count stands at the first value that may not. observed_region may be left out but not null.
  const std::vector<Refusal> table = {
      {"[]", "invalid length 0, expected struct SignedRevocation with 1 element"},
      {"{}", "missing field `revocation`"},
      {"[" + m + "," + m + "]", "trailing characters"},
      {wrap(m) + wrap(m), "trailing characters"},
      {"{\"revocation\":" + m + ",\"revocation\":" + m + "}", "duplicate field `revocation`"},
      {"true", "invalid type: boolean `true`, expected struct SignedRevocation"},
      {wrap("null"), "invalid type: null, expected struct Revocation"},
      {wrap(with_member(m, R"("scrub_key_id":"k1")")), "duplicate field `scrub_key_id`"},
      {wrap(R"({"revoked_key_id":"k"})"), "missing field `revocation_id`"},
      {wrap(with_member(m, R"("observed_region":null)")), "invalid type: null, expected a string"},
      {wrap(with_member(m, R"("observed_region":7)")), "invalid type: integer `7`, expected a string"},
      {wrap(with_member(m, R"("reason":7)")), "invalid type: integer `7`, expected a string"},
      {wrap(R"(["r1","k2","k1"])"), "invalid length 4, expected struct Revocation with 15 elements"},
      {wrap(fourteen), "invalid length 14, expected struct Revocation with 15 elements"},
      {wrap(sixteen), "trailing characters"},
      {wrap(deep), "recursion limit exceeded"},
  };
  for (const auto& row : table) {
    auto r = signed_revocation_from_json(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().reason, row.reason) << row.text;
  }
  // Both erased pieces include one comma, so the text stays valid JSON. With the first and last
  // members gone, the first in record order is the one reported.
  std::string no_id = m;
  no_id.erase(no_id.find(R"("revocation_id":"r1",)"), 21);
  no_id.erase(no_id.find(R"(,"dizoziz_row_hash":"")"), 22);
  auto r = signed_revocation_from_json(wrap(no_id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "missing field `revocation_id`");
  // White space around the document is accepted, while a second document after it is refused in
  // the table above.
  auto ws = signed_revocation_from_json(" \t\n" + wrap(m) + "\r\n ");
  EXPECT_TRUE(ws.has_value());
}

}  // namespace
}  // namespace quarn::federation

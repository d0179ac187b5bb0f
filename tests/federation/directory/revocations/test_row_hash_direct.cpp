// The row hash written straight into canonical bytes gives the answer of revocation_row_hash (the
// hash, or the error and its text) over a table of rows: absent and present optional members,
// regions, empty texts, quotes, backslashes, control and non-ASCII characters, invalid UTF-8, times
// finer than a microsecond and at the ends of the range, envelopes of every JSON kind and nested to
// and past the reader's depth limit, and long signatures.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../directory_test_support.hpp"
#include "federation/directory/revocations/row_hash.hpp"

namespace quarn::federation::testing {
namespace {

std::string row_hash_outcome(const RowHash& h) {
  if (!h) return "error: " + h.error().display();
  return "hash: " + *h;
}

Revocation base_row() {
  Revocation r;
  r.revocation_id = "0b6c6a52-4d4e-4b8f-9b1e-000000000001";
  r.revoked_key_id = "child-1";
  r.revoking_key_id = "root-1";
  r.revoked_at = Timestamp{1767225600, 0};
  r.effective_at = Timestamp{1767225700, 0};
  r.revocation_envelope = js(R"({"revocation_id":"0b6c6a52-4d4e-4b8f-9b1e-000000000001","reason":null})");
  r.original_content_hash = std::string(64, 'a');
  r.scrub_signature_classical = std::string(86, 'Q') + "==";
  r.scrub_key_id = "root-1";
  r.scrub_timestamp = Timestamp{1767225600, 0};
  return r;
}

// Objects and arrays in turn, `depth` levels, built in code (the reader refuses the deepest).
json::Value nested(int depth) {
  json::Value v(1);
  for (int i = 0; i < depth; ++i) {
    if (i % 2) {
      json::Array a;
      a.push_back(std::move(v));
      v = json::Value(std::move(a));
    } else {
      json::Object o;
      o.insert_or_assign("n", std::move(v));
      v = json::Value(std::move(o));
    }
  }
  return v;
}

TEST(RevocationRowHashDirect, MatchesTheWrittenAndReadBackHash) {
  std::vector<std::function<void(Revocation&)>> edits = {
      [](Revocation&) {},
      [](Revocation& r) { r.reason = "key compromised"; },
      [](Revocation& r) { r.reason = ""; },
      [](Revocation& r) { r.reason = "cl\xc3\xa9 perdue \xf0\x9f\x94\x91"; },
      [](Revocation& r) { r.reason = "say \"no\" \\ yes"; },
      [](Revocation& r) { r.reason = std::string("nul\0in", 6); },
      [](Revocation& r) { r.reason = "tab\there\x01\x1f\x7f"; },
      [](Revocation& r) { r.reason = "bad \xff\xfe utf-8"; },
      [](Revocation& r) { r.reason = "lone \xed\xa0\x80 surrogate"; },
      [](Revocation& r) { r.revoked_key_id = "k\xc3\xa9y"; },
      [](Revocation& r) { r.revoked_key_id = ""; },
      [](Revocation& r) { r.revocation_id = "not-a-uuid \"quoted\""; },
      [](Revocation& r) { r.revoking_key_id = "back\\slash"; },
      [](Revocation& r) { r.scrub_key_id = "\x80"; },
      [](Revocation& r) { r.original_content_hash = ""; },
      [](Revocation& r) { r.scrub_signature_classical = "/+="; },
      [](Revocation& r) { r.observed_region = "eu"; },
      [](Revocation& r) { r.observed_region = "US"; },
      [](Revocation& r) { r.observed_region = ""; },
      [](Revocation& r) { r.observed_region = "apac\n"; },
      [](Revocation& r) { r.dizoziz_row_hash = "stale"; },
      [](Revocation& r) { r.dizoziz_row_hash = "\xff"; },
      [](Revocation& r) {
        r.scrub_signature_pqc = std::string(4412, 'A') + "==";
        r.pqc_completed_at = Timestamp{1767225601, 123456000};
      },
      [](Revocation& r) {
        r.scrub_signature_pqc = "";
        r.pqc_completed_at = Timestamp{1767225601, 999999999};
      },
      [](Revocation& r) { r.scrub_signature_pqc = "only the signature"; },
      [](Revocation& r) { r.pqc_completed_at = Timestamp{0, 1}; },
      [](Revocation& r) { r.revoked_at = Timestamp{1767225600, 123456789}; },
      [](Revocation& r) { r.effective_at = Timestamp{1767225600, 1000}; },
      [](Revocation& r) { r.scrub_timestamp = Timestamp{1767225600, 999}; },
      [](Revocation& r) { r.revoked_at = Timestamp{-62135596800, 0}; },
      [](Revocation& r) { r.effective_at = Timestamp{253402300799, 999999000}; },
      [](Revocation& r) { r.effective_at = Timestamp{253402300800, 0}; },
      [](Revocation& r) { r.revoked_at = Timestamp{-62135596801, 0}; },
      [](Revocation& r) { r.revocation_envelope = json::Value(); },
      [](Revocation& r) { r.revocation_envelope = js("{}"); },
      [](Revocation& r) { r.revocation_envelope = js("[]"); },
      [](Revocation& r) { r.revocation_envelope = js("\"text\""); },
      [](Revocation& r) { r.revocation_envelope = js("12.50"); },
      [](Revocation& r) {
        r.revocation_envelope =
            js(R"({"z":[1,-0,1.50,1e3,1E-7,-12345678901234567890123,18446744073709551615,-9223372036854775808],)"
               R"("a":{"b":true,"a":false,"c":null},"\u00e9":"\ud83d\udd11","s":"\u0000\u001f\u007f\"\\/"})");
      },
      [](Revocation& r) { r.revocation_envelope = json::Value(std::string("raw \xff bytes")); },
      [](Revocation& r) { r.revocation_envelope = json::Value::from_double(0.1); },
      [](Revocation& r) { r.revocation_envelope = *json::Value::number("1.0E+2"); },
      [](Revocation& r) { r.revocation_envelope = json::Value(-7); },
      [](Revocation& r) { r.revocation_envelope = json::Value::from_double(std::numeric_limits<double>::quiet_NaN()); },
      [](Revocation& r) { r.revocation_envelope = nested(63); },
      [](Revocation& r) { r.revocation_envelope = nested(64); },
      [](Revocation& r) { r.revocation_envelope = nested(65); },
      [](Revocation& r) { r.revocation_envelope = nested(125); },
      [](Revocation& r) { r.revocation_envelope = nested(126); },
      [](Revocation& r) { r.revocation_envelope = nested(127); },
      [](Revocation& r) { r.revocation_envelope = nested(128); },
      [](Revocation& r) { r.revocation_envelope = nested(200); },
  };
  std::size_t hashed = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    Revocation r = base_row();
    edits[i](r);
    const RowHash slow = revocation_row_hash(r);
    EXPECT_EQ(row_hash_outcome(revocation_row_hash_direct(r)), row_hash_outcome(slow)) << "case " << i;
    hashed += slow.has_value();
  }
  // Both answers are met: the rows with invalid UTF-8 texts and the envelopes too deep for the
  // reader inside the record do not hash.
  EXPECT_GT(hashed, edits.size() / 2);
  EXPECT_LT(hashed, edits.size() - 5);
}

}  // namespace
}  // namespace quarn::federation::testing

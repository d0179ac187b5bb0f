/*
 * Checks helpers that work across record types: the search for NUL characters, the cutting of
 * times to microseconds, and the error a row hash gives when the record cannot be put into an
 * object.
 */
#include <string>

#include <gtest/gtest.h>

#include "federation/records/records.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::ts;

TEST(RecordHoldsNul, FindsNulInStringsKeysAndNestedValuesOnly) {
  Revocation r;
  EXPECT_FALSE(record_holds_nul(r));
  // The length is needed: without it the string would end at the NUL and hold only "a".
  r.reason = std::string("a\0b", 3);
  EXPECT_TRUE(record_holds_nul(r));
  r.reason = "\\u0000 is only text";
  EXPECT_FALSE(record_holds_nul(r));
  r.reason = "\x01\x1f";
  EXPECT_FALSE(record_holds_nul(r));
  // The raw literal leaves the escape to the JSON parser, which turns it into a real NUL inside
  // the key.
  r.revocation_envelope = js(R"({"k\u0000":1})");
  EXPECT_TRUE(record_holds_nul(r));
  r.revocation_envelope = js(R"({"k":["x\u0000y"]})");
  EXPECT_TRUE(record_holds_nul(r));
  r.revocation_envelope = js(R"({"k":["\\u0000"]})");
  EXPECT_FALSE(record_holds_nul(r));
  EXPECT_TRUE(written_json_holds_nul(R"(["\\\u0000"])"));
  EXPECT_FALSE(written_json_holds_nul(R"(["\\\\u0000"])"));
}

TEST(CutTimesToMicros, EveryTimeOfTheRecord) {
  // Times are cut, not rounded: 123,456,789 ns becomes 123,456,000, where rounding would give
  // 123,457,000.
  const Timestamp fine{1000, 123'456'789};
  const Timestamp cut{1000, 123'456'000};
  PartnerRecord p;
  p.issued_at = p.expires_at = p.asserted_at = fine;
  p.withdrawn_at = fine;
  cut_times_to_micros(p);
  EXPECT_EQ(p.issued_at, cut);
  EXPECT_EQ(p.expires_at, cut);
  EXPECT_EQ(p.asserted_at, cut);
  EXPECT_EQ(p.withdrawn_at, cut);
  Family f;
  f.founded_at = fine;
  f.members.push_back(FamilyMember{"a", fine, std::nullopt});
  cut_times_to_micros(f);
  EXPECT_EQ(f.founded_at, cut);
  EXPECT_EQ(f.members[0].joined_at, cut);
  FamilyMembershipRevocation m;
  m.removed_at = m.effective_at = fine;
  cut_times_to_micros(m);
  EXPECT_EQ(m.removed_at, cut);
  EXPECT_EQ(m.effective_at, cut);
  Attestation a;
  a.asserted_at = a.scrub_timestamp = fine;
  a.promoted_at = fine;
  cut_times_to_micros(a);
  EXPECT_EQ(a.asserted_at, cut);
  EXPECT_EQ(a.promoted_at, cut);
  // A leap second stays a leap second.
  KeyRecord k;
  // The seconds end in :59, and nanoseconds of a billion or more mark the leap second. Cutting
  // 1,000,000,001 to 1,000,000,000 keeps it there, so it prints as :60.
  k.valid_from = Timestamp{1767323099, 1'000'000'001};
  cut_times_to_micros(k);
  EXPECT_EQ(json::format_rfc3339(k.valid_from), "2026-01-02T03:04:60Z");
}

TEST(RowHashes, FailOnlyWhenTheObjectCannotBeBuilt) {
  // An envelope nested as deep as JSON values may go cannot sit inside a record object.
  Organization o;
  json::Value deep;
  // Each pass moves the value into a new array, giving 127 levels; the record object around them
  // is the 128th.
  for (int i = 0; i < 127; ++i) deep = json::Value(json::Array{std::move(deep)});
  o.signed_envelope = std::move(deep);
  auto h = organization_row_hash(o);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().variant(), errors::FederationErrorKind::Backend);
  EXPECT_EQ(*h.error().message(), "serialize for hash: recursion limit exceeded");
  // display puts the kind before the text that message holds.
  EXPECT_EQ(h.error().display(), "backend: serialize for hash: recursion limit exceeded");
}

}  // namespace
}  // namespace quarn::federation

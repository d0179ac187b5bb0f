// The verification-coordination constants, the observed-region check and the ballot order.
#include <gtest/gtest.h>

#include "federation/coordination/coordination.hpp"

namespace quarn::federation::coordination {
namespace {

// Compares the whole text, so key order and spacing count: keys are sorted, while the regions
// array keeps its own order, us, eu, apac.
TEST(Coordination, ConstantsText) {
  EXPECT_EQ(constants_json(),
            R"({"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],)"
            R"("revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300})");
}

TEST(Coordination, ObservedRegions) {
  for (std::string_view ok : {"us", "eu", "apac"}) EXPECT_TRUE(check_observed_region(ok).has_value()) << ok;
  // Names must match exactly, without trimming or case folding. The last entry gives its length as
  // 3 so that the NUL byte is part of the name; built from a plain C string it would end at "us"
  // and be accepted.
  for (std::string_view bad : {std::string_view("US"), std::string_view("Eu"), std::string_view(" us"), std::string_view("apac "), std::string_view(""), std::string_view("asia"), std::string_view("us\0", 3)}) {
    auto r = check_observed_region(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), "federation_region_rejected");
  }
  // The rejected name is echoed with its quote escaped, so the quotes around it in the message
  // stay unambiguous.
  EXPECT_EQ(check_observed_region("x\"y").error().display(),
            "observed_region \"x\\\"y\" is not in the closed set {us, eu, apac}");
}

// Reads a ballot that is meant to be valid. A refusal is reported and a default ballot returned,
// so the test goes on.
WireBallot ballot(std::string_view text) {
  auto b = read_wire_ballot(text);
  EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error());
  return b ? *b : WireBallot{};
}

TEST(Coordination, MergeOrder) {
  struct Case {
    const char* a;
    const char* b;
    // -1 means a comes first, 1 means b does, 0 means neither. In the row with .000000999 the
    // times both cut to the same microsecond, so hash "a" sorts before "b" and the result is 1.
    int expected;
  } cases[] = {
      // Weight first, whatever the time and hash.
      {R"({"quorum_weight":3,"signed_timestamp":"2020-01-01T00:00:00Z","canonical_bytes_hash":"ff"})",
       R"({"quorum_weight":2,"signed_timestamp":"2030-01-01T00:00:00Z","canonical_bytes_hash":"00"})", -1},
      // Then the later instant, offsets compared as instants.
      {R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00.000001Z","canonical_bytes_hash":"b"})",
       R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})", -1},
      {R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T02:00:00+02:00","canonical_bytes_hash":"a"})",
       R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})", 0},
      // Under a microsecond apart: the hash decides.
      {R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00.000000999Z","canonical_bytes_hash":"b"})",
       R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})", 1},
      // Bytewise: upper case before lower case, a proper prefix first.
      {R"([1,"2026-01-01T00:00:00Z","ABC"])", R"([1,"2026-01-01T00:00:00Z","abc"])", -1},
      {R"([1,"2026-01-01T00:00:00Z","ab"])", R"([1,"2026-01-01T00:00:00Z","abc"])", -1},
      {R"([200,"2026-01-01T00:00:00Z","not hex at all"])", R"([0,"2026-01-01T00:00:00Z",""])", -1},
      {R"({"extra":[1],"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})",
       R"([1,"2026-01-01T00:00:00Z","a"])", 0},
  };
  // Each pair is compared both ways round. The order must flip sign when its arguments swap, or
  // regions merging the same ballots in different orders could disagree on the winner.
  for (const auto& c : cases) {
    EXPECT_EQ(compare_for_merge(ballot(c.a), ballot(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_for_merge(ballot(c.b), ballot(c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

// The weight must be an integer from 0 to 255, the time needs an offset, and no member may repeat
// or be missing. A fourth array element is refused, although an unknown member in the object form
// is ignored.
TEST(Coordination, BallotRefusals) {
  const char* bad[] = {
      R"({"quorum_weight":256,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":-1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":1.5,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":1,"signed_timestamp":"yesterday","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":1,"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"})",
      R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z"})",
      R"([1,"2026-01-01T00:00:00Z","a",4])",
      R"([1,"2026-01-01T00:00:00Z","a"] x)",
      R"("ballot")",
  };
  for (const char* text : bad) EXPECT_FALSE(read_wire_ballot(text).has_value()) << text;
  // Only the start of the error is compared, which leaves room for text after the reason.
  auto short_array = read_wire_ballot(R"([1,"2026-01-01T00:00:00Z"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_TRUE(short_array.error().starts_with("invalid length 2, expected struct WireBallot with 3 elements"));
  auto missing = read_wire_ballot(R"({"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(missing.error().starts_with("missing field `canonical_bytes_hash`"));
}

}  // namespace
}  // namespace quarn::federation::coordination

// The goal's JSON forms: the text of the goal reads, the row hash and the deliberation reference.
#include <gtest/gtest.h>

#include "json/time.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarnnode/goal_json.hpp"

namespace quarn::quarnnode {
namespace {

using store::fed::GoalDimension;
using store::fed::GoalScope;

// A goal with nothing optional set. Scope is left at its default, which is written as
// single_declarer, and deliberation_ref and retired_at stay absent. The text holds a two-byte
// UTF-8 character, so the tests can tell raw output from escaped.
Goal goal() {
  Goal g;
  g.goal_id = "00000000-0000-4000-8000-000000000001";
  g.declared_by_key_id = "k";
  g.declared_at = *json::parse_rfc3339("2026-01-02T03:04:05Z");
  g.goal_text = "caf\xC3\xA9";
  g.meta_goal_alignment.dimension = GoalDimension::Wonder;
  g.meta_goal_alignment.rationale = "r";
  return g;
}

std::string text(const Goal& g) {
  std::string out;
  write_goal(out, g);
  return out;
}

// Absent members are left out, not written as null. The name's two bytes pass through unescaped,
// unlike in the hashed form below.
TEST(GoalJson, WritesMembersInOrderLeavingOutWhatIsAbsent) {
  EXPECT_EQ(text(goal()),
            "{\"goal_id\":\"00000000-0000-4000-8000-000000000001\",\"declared_by_key_id\":\"k\",\"declared_at\":"
            "\"2026-01-02T03:04:05Z\",\"goal_text\":\"caf\xC3\xA9\",\"scope\":{\"kind\":\"single_declarer\"},"
            "\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\"}}");
  // Fills in the optional parts. The cohort scope adds cohort_id beside its kind, and the 120
  // milliseconds are written as .120, with the trailing zero kept.
  Goal g = goal();
  g.scope.v = GoalScope::Cohort{"c9"};
  g.meta_goal_alignment.deliberation_ref = DeliberationRef{"vote", "v1"};
  g.declared_at = *json::parse_rfc3339("2026-01-02T03:04:05.120Z");
  g.retired_at = g.declared_at;
  EXPECT_EQ(text(g),
            "{\"goal_id\":\"00000000-0000-4000-8000-000000000001\",\"declared_by_key_id\":\"k\",\"declared_at\":"
            "\"2026-01-02T03:04:05.120Z\",\"goal_text\":\"caf\xC3\xA9\",\"scope\":{\"kind\":\"cohort\",\"cohort_id\":"
            "\"c9\"},\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\",\"deliberation_ref\":{"
            "\"artifact_type\":\"vote\",\"artifact_id\":\"v1\"}},\"retired_at\":\"2026-01-02T03:04:05.120Z\"}");
}

TEST(GoalJson, RowHashIsSha256OfTheCanonicalForm) {
  const std::string canonical =
      "{\"declared_at\":\"2026-01-02T03:04:05Z\",\"declared_by_key_id\":\"k\",\"goal_id\":"
      "\"00000000-0000-4000-8000-000000000001\",\"goal_text\":\"caf\\u00e9\",\"meta_goal_alignment\":{\"dimension\":"
      "\"wonder\",\"rationale\":\"r\"},\"scope\":{\"kind\":\"single_declarer\"}}";
  auto h = goal_row_hash(goal());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, crypto::sha256_hex(crypto::as_bytes(canonical)));
  Goal retired = goal();
  retired.retired_at = retired.declared_at;
  Goal aligned = goal();
  aligned.meta_goal_alignment.deliberation_ref = DeliberationRef{"a", "b"};
  Goal other = goal();
  other.meta_goal_alignment.dimension = GoalDimension::Justice;
  // Each variant differs from the base goal in one member, so a member left out of the hashed form
  // would give an equal hash here.
  for (const Goal& g : {retired, aligned, other}) EXPECT_NE(*goal_row_hash(g), *h);
}

}  // namespace
}  // namespace quarn::quarnnode

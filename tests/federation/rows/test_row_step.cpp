// The SQLite row step and the listings built on it: all records or one failure, never a part.
#include "fed_test_support.hpp"
#include "store/federation/row_step.hpp"

namespace quarn::federation::rows::testing {
namespace {

// ORDER BY goal_id gives the seeded rows a fixed order, so the ids ending in 1, 2 and 3 are the
// first, second and third row of each listing that uses this text.
constexpr std::string_view kGoalSelect =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at FROM goals ORDER BY goal_id";

// The three seeded goals differ only in goal_id. A test damages one of them by the last digit of
// its id and then watches what the listing does with the good rows around it.
class SqliteRowStep : public SqliteFedTest {
 protected:
  void SetUp() override {
    SqliteFedTest::SetUp();
    seed_key("d");
    for (const char* id : {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                           "00000000-0000-4000-8000-000000000003"}) {
      auto r = db().execute(
          "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
          "meta_dimension, meta_rationale, dizoziz_row_hash) VALUES (?1, 'd', '2025-01-01T00:00:00+00:00', 'g', 'g', "
          "'federation', 'wonder', 'r', 'h')",
          std::string(id));
      // A fatal failure in SetUp keeps the test body from running, so no test starts with fewer
      // than three goals.
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }
};

TEST_F(SqliteRowStep, CollectsEveryRowInStatementOrder) {
  auto stmt = db().prepare(kGoalSelect);
  ASSERT_TRUE(stmt.has_value());
  auto goals = sqlite_collect_listing("list_goals", *stmt, sqlite_row_to_goal);
  ASSERT_TRUE(goals.has_value()) << goals.error().display();
  ASSERT_EQ(goals->size(), 3u);
  EXPECT_EQ((*goals)[2].goal_id, "00000000-0000-4000-8000-000000000003");
}

TEST_F(SqliteRowStep, EmptyResultIsAnEmptyList) {
  // No row matches, so the decoder has nothing to read. The listing must still come back as a
  // value holding an empty list, not as an error.
  auto stmt = db().prepare("SELECT * FROM goals WHERE goal_id = 'none'");
  ASSERT_TRUE(stmt.has_value());
  auto goals = sqlite_collect_listing("list_goals", *stmt, sqlite_row_to_goal);
  ASSERT_TRUE(goals.has_value());
  EXPECT_TRUE(goals->empty());
}

TEST_F(SqliteRowStep, OneBadRowFailsTheWholeListing) {
  // Only the third row is spoiled. The first two decode well, yet the caller gets none of them.
  exec("UPDATE goals SET declared_at = 'soon' WHERE goal_id LIKE '%3'");
  auto stmt = db().prepare(kGoalSelect);
  ASSERT_TRUE(stmt.has_value());
  auto goals = sqlite_collect_listing("list_goals", *stmt, sqlite_row_to_goal);
  ASSERT_FALSE(goals.has_value());
  EXPECT_EQ(goals.error().token(), "federation_backend");
  // The operation name passed to the listing becomes the prefix, and the decoder's own text
  // follows with the stored value as raw.
  EXPECT_EQ(*goals.error().message(), "list_goals: datetime parse: premature end of input (raw=soon)");
}

TEST_F(SqliteRowStep, IteratorStopsAtTheFailureAndFillsTheSlot) {
  // SQLite keeps a blob as a blob even in a text column, so the second row now has the wrong type
  // for goal_text.
  exec("UPDATE goals SET goal_text = x'00' WHERE goal_id LIKE '%2'");
  auto stmt = db().prepare(kGoalSelect);
  ASSERT_TRUE(stmt.has_value());
  // next() returns an empty optional both at the end and on a failure. The slot tells the two
  // apart, so a caller has to look at it once the loop stops.
  SqliteFailureSlot slot;
  SqliteRowIter it(*stmt, sqlite_row_to_goal, slot);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(it.next().has_value());
  ASSERT_TRUE(slot.has_value());
  EXPECT_NE(slot->message.find("goal_text"), std::string::npos) << slot->message;
  EXPECT_FALSE(it.next().has_value());  // rows after the failure are not read
}

TEST_F(SqliteRowStep, NullInRequiredColumnUsesTheOperationWording) {
  // The NULL is made up by the statement, so no table rule can refuse it. It keeps the place of
  // goal_text, which is why the message says index 3.
  auto stmt = db().prepare(
      "SELECT goal_id, declared_by_key_id, declared_at, NULL AS goal_text, scope_kind, scope_cohort_id, "
      "meta_dimension, meta_rationale, meta_deliberation, retired_at FROM goals");
  ASSERT_TRUE(stmt.has_value());
  auto goals = sqlite_collect_listing("list_goals", *stmt, sqlite_row_to_goal);
  ASSERT_FALSE(goals.has_value());
  // rfind with position 0 is a starts-with test, so the end of the message is left open.
  EXPECT_EQ(goals.error().message()->rfind("list_goals: Invalid column type Null at index: 3, name: goal_text", 0), 0u) << *goals.error().message();
}

TEST(FederationRowHelpers, UuidTextsAndDimensions) {
  // Hyphenated, bare upper-case digits, braced and urn forms must all give the same lower-case
  // hyphenated text.
  const char* forms[] = {"0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10", "0B6C0A421F0E4C8E9A4E3F1C2B7D9E10",
                         "{0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10}", "urn:uuid:0B6C0A42-1F0E-4C8E-9A4E-3F1C2B7D9E10"};
  for (const char* f : forms) EXPECT_EQ(normalize_uuid_text(f), "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10") << f;
  // In order: empty, one digit short, an underscore for a hyphen, a brace left open, and a letter
  // that is not a hex digit.
  for (const char* bad : {"", "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e1", "0b6c0a42_1f0e-4c8e-9a4e-3f1c2b7d9e10",
                          "{0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10", "g0000000000000000000000000000000"}) {
    EXPECT_FALSE(normalize_uuid_text(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_goal_dimension("justice"), GoalDimension::Justice);
  // Dimension names are matched by exact case.
  EXPECT_FALSE(parse_goal_dimension("Justice").has_value());
  EXPECT_EQ(goal_dimension_text(GoalDimension::Sustainability), "sustainability");
  // One key without its partner counts as no keys at all.
  EXPECT_EQ(encryption_pubkeys_both_or_none("x", std::nullopt), std::nullopt);
  auto hash_error = sqlite_hash_column_error(FederationError::backend("serialize for hash: boom"));
  EXPECT_EQ(hash_error.message, "hash: backend: serialize for hash: boom");
}

}  // namespace
}  // namespace quarn::federation::rows::testing

// The goal's JSON forms: the text of the goal reads, the row hash and the deliberation reference.
#include <gtest/gtest.h>

#include "json/time.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "federation/directory/goals/goal.hpp"
#include "federation/directory/goals/store.hpp"

namespace quarn::federation {
namespace {


// Builds the smallest goal, which tests copy and then change in one place. The scope is left at
// its default, which the first test shows to be single_declarer, and retired_at and
// deliberation_ref stay empty. A field set here also changes the exact texts and the hash input
// written out below.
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

TEST(GoalJson, WritesMembersInOrderLeavingOutWhatIsAbsent) {
  EXPECT_EQ(text(goal()),
            "{\"goal_id\":\"00000000-0000-4000-8000-000000000001\",\"declared_by_key_id\":\"k\",\"declared_at\":"
            "\"2026-01-02T03:04:05Z\",\"goal_text\":\"caf\xC3\xA9\",\"scope\":{\"kind\":\"single_declarer\"},"
            "\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\"}}");
  Goal g = goal();
  g.scope.v = GoalScope::Cohort{"c9"};
  g.meta_goal_alignment.deliberation_ref = DeliberationRef{"vote", "v1"};
  // A fraction of 120 milliseconds is written with three digits, while the whole second in the
  // first half of the test is written with no fraction at all.
  g.declared_at = *json::parse_rfc3339("2026-01-02T03:04:05.120Z");
  g.retired_at = g.declared_at;
  EXPECT_EQ(text(g),
            "{\"goal_id\":\"00000000-0000-4000-8000-000000000001\",\"declared_by_key_id\":\"k\",\"declared_at\":"
            "\"2026-01-02T03:04:05.120Z\",\"goal_text\":\"caf\xC3\xA9\",\"scope\":{\"kind\":\"cohort\",\"cohort_id\":"
            "\"c9\"},\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\",\"deliberation_ref\":{"
            "\"artifact_type\":\"vote\",\"artifact_id\":\"v1\"}},\"retired_at\":\"2026-01-02T03:04:05.120Z\"}");
}

// The canonical text is spelled out by hand, with keys sorted at both levels, the accent escaped
// and absent members left out. The hash is therefore checked against a fixed form first, and
// against the library's own canonical_bytes only in the last loop.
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
  // Each of the three goals differs from the base in one member, so a hash that overlooked
  // retired_at, deliberation_ref or dimension would fail here.
  for (const Goal& g : {retired, aligned, other}) EXPECT_NE(*goal_row_hash(g), *h);
  // The hash is that of the canonical form of goal_to_value, whatever the goal holds.
  Goal full = goal();
  // The cohort id mixes a three-byte UTF-8 character, a quote and a newline, so the hash has to
  // agree with canonical_bytes where escaping matters and not just for plain ASCII.
  full.scope.v = GoalScope::Cohort{"c\xE2\x82\xAC\"\n"};
  // A control byte in the type and an empty but present id: the reference counts as present even
  // though one of its texts is empty.
  full.meta_goal_alignment.deliberation_ref = DeliberationRef{"t\x01", ""};
  full.retired_at = *json::parse_rfc3339("2026-01-02T03:04:05.000001Z");
  Goal federation = aligned;
  federation.scope.v = GoalScope::Federation{};
  for (const Goal& g : {goal(), retired, aligned, other, full, federation}) {
    EXPECT_EQ(*goal_row_hash(g), crypto::sha256_hex(crypto::as_bytes(verify::canonical_bytes(goal_to_value(g)))));
  }
}

// The offset form is deliberate: 05:04:05+02:00 is 03:04:05Z, so reading has to convert to UTC
// before the output can match. The tests edit this text through with(), so changing its wording
// can leave a replacement without a match.
constexpr std::string_view kGoal =
    R"({"goal_id":"00000000-0000-4000-8000-000000000001","declared_by_key_id":"k","declared_at":"2026-01-02T05:04:05+02:00",)"
    R"("goal_text":"g","scope":{"kind":"single_declarer"},"meta_goal_alignment":{"dimension":"wonder","rationale":"r"}})";

// Replaces the first occurrence of `from` in kGoal. If `from` does not occur, a failure is
// recorded and the text comes back unedited, so a case cannot pass unnoticed on the unchanged
// goal. EXPECT is used because ASSERT cannot return from a function that yields a value.
std::string with(std::string_view from, std::string_view to) {
  std::string s(kGoal);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(GoalReader, ReadsEveryFormIntoOneRecord) {
  auto base = goal_from_json(kGoal);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(text(*base),
            "{\"goal_id\":\"00000000-0000-4000-8000-000000000001\",\"declared_by_key_id\":\"k\",\"declared_at\":"
            "\"2026-01-02T03:04:05Z\",\"goal_text\":\"g\",\"scope\":{\"kind\":\"single_declarer\"},"
            "\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\"}}");
  // Spellings that must all read to the same record as kGoal: the UUID in braces, as a URN and
  // without hyphens; optional members given as null beside an unknown member x; a time with a
  // space and a lower-case utc whose 999 nanoseconds are cut to zero; and the positional array
  // form, nested arrays included.
  const std::string same[] = {
      with("00000000-0000-4000-8000-000000000001", "{00000000-0000-4000-8000-000000000001}"),
      with("00000000-0000-4000-8000-000000000001", "urn:uuid:00000000-0000-4000-8000-000000000001"),
      with("00000000-0000-4000-8000-000000000001", "00000000000040008000000000000001"),
      with("\"rationale\":\"r\"}", "\"rationale\":\"r\",\"deliberation_ref\":null,\"x\":[1]},\"retired_at\":null"),
      with("2026-01-02T05:04:05+02:00", "2026-01-02 03:04:05.000000999utc"),
      R"(["00000000-0000-4000-8000-000000000001","k","2026-01-02T03:04:05Z","g",["single_declarer"],["wonder","r"]])",
  };
  for (const std::string& t : same) {
    auto g = goal_from_json(t);
    ASSERT_TRUE(g) << t << ": " << g.error().message();
    EXPECT_EQ(*g, *base) << t;
    EXPECT_EQ(*goal_row_hash(*g), *goal_row_hash(*base)) << t;
  }
  // Here cohort_id stands before kind, so the reader may not depend on the tag coming first.
  auto cohort = goal_from_json(with("{\"kind\":\"single_declarer\"}", "{\"cohort_id\":\"c\",\"kind\":\"cohort\"}"));
  ASSERT_TRUE(cohort);
  EXPECT_EQ(std::get<GoalScope::Cohort>(cohort->scope.v).cohort_id, "c");
  // A cohort_id beside kind federation is ignored and does not make the read fail.
  auto federation = goal_from_json(with("{\"kind\":\"single_declarer\"}", "{\"kind\":\"federation\",\"cohort_id\":\"c\"}"));
  ASSERT_TRUE(federation);
  EXPECT_TRUE(std::holds_alternative<GoalScope::Federation>(federation->scope.v));
}

TEST(GoalReader, RefusesByNameWhatIsMissingWrongOrRepeated) {
  struct Case {
    std::string text;
    // The expected beginning of the message. Comparing only the beginning leaves room for whatever
    // follows, such as the remaining dimension names after `sustainability`.
    std::string_view starts;
  };
  // Each edit breaks one rule. Variant names are case-sensitive, so `Justice` is refused; a time
  // stripped of its offset ends too early; a four-character UUID is reported with its length; and
  // a repeated member is an error even though its second value would be valid.
  const Case cases[] = {
      {with(",\"meta_goal_alignment\":{\"dimension\":\"wonder\",\"rationale\":\"r\"}", ""),
       "missing field `meta_goal_alignment`"},
      {with("\"wonder\"", "\"Justice\""), "unknown variant `Justice`, expected one of `sustainability`"},
      {with("\"dimension\":\"wonder\",\"rationale\":\"r\"", ""), "missing field `dimension`"},
      {with("{\"kind\":\"single_declarer\"}", "{\"kind\":\"cohort\"}"), "missing field `cohort_id`"},
      {with("{\"kind\":\"single_declarer\"}", "{\"kind\":\"world\"}"),
       "unknown variant `world`, expected one of `single_declarer`, `cohort`, `federation`"},
      {with("\"goal_text\":\"g\",", "\"goal_text\":\"g\",\"goal_text\":\"h\","), "duplicate field `goal_text`"},
      {with("+02:00", ""), "premature end of input"},
      {with("00000000-0000-4000-8000-000000000001", "0000"), "invalid length: found 4"},
      {"{}", "missing field `goal_id`"},
      {std::string(kGoal) + " x", "trailing characters"},
      {"null", "invalid type: null, expected struct Goal"},
  };
  for (const Case& c : cases) {
    auto g = goal_from_json(c.text);
    ASSERT_FALSE(g) << c.text;
    // rfind with position 0 can match only at the very start, so the result is 0 when the message
    // begins with the expected text and npos otherwise.
    EXPECT_EQ(g.error().message().rfind(c.starts, 0), 0u) << c.text << " -> " << g.error().message();
  }
}

// Digits past the sixth are dropped, not rounded: .123456789 becomes .123456, where rounding would
// give .123457.
TEST(GoalReader, CutsTimesToTheMicrosecond) {
  auto g = goal_from_json(with("2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05.123456789Z"));
  ASSERT_TRUE(g);
  EXPECT_EQ(json::format_rfc3339(g->declared_at), "2026-01-02T03:04:05.123456Z");
}

TEST(CollapseWhitespace, JoinsRunsAndTrimsOnlyAsciiWhitespace) {
  // Tab, newline, carriage return, space and form feed are joined and trimmed, but the vertical
  // tab and the UTF-8 no-break space stay. The last literals are split before "c" because a hex
  // escape would otherwise take the c as another digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\t Hello \n\n  World \r", "Hello World"},
      {"a\vb", "a\vb"},
      {"   ", ""},
      {"", ""},
      {"a\f\fb\xC2\xA0" "c", "a b\xC2\xA0" "c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_whitespace(in), out) << in;
}

TEST(GoalsFilterReader, ReadsDefaultsAndRefusesUnknownDimensions) {
  // An empty array is the positional form with nothing given, so it must yield the default for
  // each filter field.
  auto empty = goals_filter_from_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GoalsFilter{});
  auto full = goals_filter_from_json(
      R"({"declared_by_key_id":"k","m1_dimension":"justice","scope_kind":"x","cohort_id":"","include_retired":true,"limit":5})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->meta_dimension, GoalDimension::Justice);
  // An empty cohort_id is kept as a present value and not turned into "no filter"; the conditions
  // test below shows it still producing a comparison.
  EXPECT_EQ(full->scope_cohort_id, std::optional<std::string>(""));
  EXPECT_TRUE(full->include_retired);
  // The JSON is well formed here and only the word is unknown, so the error has decode false and
  // its own message. The malformed inputs further down set decode to true, which lets a caller
  // tell the two kinds apart.
  auto word = goals_filter_from_json(R"({"m1_dimension":"Justice"})");
  ASSERT_FALSE(word);
  EXPECT_FALSE(word.error().decode);
  EXPECT_EQ(word.error().message, "unknown m1_dimension: Justice");
  // The refused shapes are null for a boolean, null for the whole filter, a repeated member and an
  // array of six values.
  for (std::string_view bad : {R"({"include_retired":null})", "null", R"({"scope_kind":"a","scope_kind":"b"})",
                               R"([null,null,null,null,false,1])"}) {
    auto f = goals_filter_from_json(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_TRUE(f.error().decode) << bad;
  }
}

// Checks the WHERE text and the bound values together, since a placeholder number is right only if
// it matches its value's position. The retirement condition binds nothing, so numbering still
// starts at 1 after it.
TEST(GoalConditions, NumberPlaceholdersInTheOrderValuesAreAdded) {
  struct Case {
    GoalsFilter filter;
    char marker;
    std::string_view where;
    std::vector<std::string> values;
  };
  GoalsFilter key_and_scope;
  key_and_scope.declared_by_key_id = "k";
  key_and_scope.scope_kind = "cohort";
  GoalsFilter all = key_and_scope;
  all.meta_dimension = GoalDimension::Flourishing;
  all.scope_cohort_id = "";
  all.include_retired = true;
  // With retired goals included and no other filter there is no condition left, and the result
  // must be an empty string without a dangling WHERE.
  GoalsFilter retired_too;
  retired_too.include_retired = true;
  const Case cases[] = {
      {GoalsFilter{}, '?', "WHERE retired_at IS NULL", {}},
      {retired_too, '$', "", {}},
      {key_and_scope, '?', "WHERE retired_at IS NULL AND declared_by_key_id = ?1 AND scope_kind = ?2", {"k", "cohort"}},
      {all, '$',
       "WHERE declared_by_key_id = $1 AND meta_dimension = $2 AND scope_kind = $3 AND scope_cohort_id = $4",
       {"k", "flourishing", "cohort", ""}},
  };
  for (const Case& c : cases) {
    auto got = goal_rows::goal_conditions(c.filter, c.marker);
    EXPECT_EQ(got.where, c.where);
    EXPECT_EQ(got.values, c.values);
  }
}

}  // namespace
}  // namespace quarn::federation

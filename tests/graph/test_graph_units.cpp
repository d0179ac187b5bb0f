// The graph store's pure parts: the node filter's WHERE texts and parameter lists on both dialects
// (golden strings), the attribute matcher's path rule, the two database-error mappers, the
// attributes cap's text rule and the error family's texts.
#include <gtest/gtest.h>

#include "graph/filter.hpp"
#include "graph/store.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/common/error_map.hpp"
#include "util/fmt.hpp"

namespace quarn::graph {
namespace {

using P = FilterParam;
using Kind = GraphStoreError::Kind;

// A decode failure is recorded as a non-fatal test failure with the reader's message, and a
// default NodeFilter comes back, so the caller never dereferences an empty result. Tests that
// expect decoding to fail call json::decode directly instead.
NodeFilter filter(std::string_view text) {
  auto f = json::decode<NodeFilter>(text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? *f : NodeFilter{};
}

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
json::Timestamp at(std::string_view text) { return *json::parse_rfc3339(text); }

// Sets each part these tests use except attributes_contains. The two times carry different offsets
// on purpose: 12:00 at +02:00 must reach the parameters as 10:00 UTC.
constexpr std::string_view kFull =
    R"({"scope":"LOCAL","node_type":"t","updated_after":"2024-05-01T10:00:00Z","updated_before":"2024-05-02T12:00:00+02:00",)"
    R"("exclude":{"node_type":"x","node_id_pattern":"a%"},)"
    R"("attribute_match":{"path":"tags","equals_any":["e"],"array_contains_any":["c1","c2"]}})";

TEST(GraphFilter, ScopeOnly) {
  auto pg = node_filter_sql_pg(filter(R"({"scope":"IDENTITY"})"));
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->where(), "scope = $1");
  EXPECT_EQ(pg->params, std::vector<P>{P::of_text("IDENTITY")});
  // The same filter in its array form: fields are taken by position, scope first, and the ones
  // left off the end count as absent.
  auto lite = node_filter_sql_sqlite(filter(R"(["IDENTITY"])"));
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->where(), "scope = ?");
  EXPECT_EQ(lite->params, std::vector<P>{P::of_text("IDENTITY")});
}

TEST(GraphFilter, FullFilterPostgres) {
  // Postgres numbers its placeholders, so one parameter can serve several places within a branch.
  // The path is still bound once per branch, as $7 for equals_any and again as $9 for
  // array_contains_any, which gives ten parameters rather than nine.
  auto p = node_filter_sql_pg(filter(kFull));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->where(),
            "scope = $1 AND node_type = $2 AND updated_at >= $3 AND updated_at <= $4 AND NOT (node_type = $5 AND "
            "node_id LIKE $6) AND ((jsonb_typeof(attributes->$7) = 'string' AND (attributes->>$7) = "
            "ANY($8::text[])) OR (jsonb_typeof(attributes->$9) = 'array' AND (attributes->$9) ?| $10::text[]))");
  // Listed in placeholder order, $1 to $10. A reordered clause has to move its value here too.
  const std::vector<P> expected = {
      P::of_text("LOCAL"),   P::of_text("t"),   P::of_time(at("2024-05-01T10:00:00Z")),
      P::of_time(at("2024-05-02T10:00:00Z")), P::of_text("x"), P::of_text("a%"),
      P::of_text("tags"),    P::of_list({"e"}), P::of_text("tags"),
      P::of_list({"c1", "c2"})};
  EXPECT_EQ(p->params, expected);
}

TEST(GraphFilter, FullFilterSqlite) {
  // The six bare ? marks take numbers 1 to 6, so the lists must be written as ?7 and ?8; a clause
  // added before them shifts both. The path takes no parameter here: it stands in the SQL text as
  // '$.tags', which leaves eight. Times are bound as UTC text with six fractional digits, a fixed
  // width that makes text order equal time order.
  auto p = node_filter_sql_sqlite(filter(kFull));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->where(),
            "scope = ? AND node_type = ? AND updated_at >= ? AND updated_at <= ? AND NOT (node_type = ? AND node_id "
            "LIKE ?) AND (json_extract(attributes, '$.tags') IN (SELECT value FROM json_each(?7)) OR "
            "(json_type(attributes, '$.tags') = 'array' AND EXISTS (SELECT 1 FROM json_each(json_extract(attributes, "
            "'$.tags')) AS e WHERE e.value IN (SELECT value FROM json_each(?8)))))");
  // Each list is one parameter, a JSON array of its texts, whatever its length.
  const std::vector<P> expected = {P::of_text("LOCAL"), P::of_text("t"), P::of_text("2024-05-01T10:00:00.000000Z"),
                                   P::of_text("2024-05-02T10:00:00.000000Z"), P::of_text("x"), P::of_text("a%"),
                                   P::of_text(R"(["e"])"), P::of_text(R"(["c1","c2"])")};
  EXPECT_EQ(p->params, expected);
}

TEST(GraphFilter, AttributesContainsShiftsLaterPlaceholders) {
  // Keys are given out of order at both levels, b before a.b and y before x, so the expected
  // parameter shows that nested objects are sorted as well while the array keeps its order.
  const auto f = filter(R"({"scope":"LOCAL","node_type":"t","attributes_contains":{"b":[1,{"y":2,"x":1}],"a.b":"v"},)"
                        R"("attribute_match":{"path":"p","equals_any":["e"]}})");
  // The double NOT EXISTS reads as "no wanted member lacks an equal member in the row". Null is
  // matched by type alone, because NULL = NULL is not true in SQL. The object takes number 3,
  // which pushes the equals_any list to ?4.
  auto lite = node_filter_sql_sqlite(f);
  ASSERT_TRUE(lite);
  // The object bound whole as one parameter, its keys in bytewise order (no key is ever part of a
  // JSON path), whatever its number of members.
  EXPECT_EQ(lite->where(),
            "scope = ? AND node_type = ? AND NOT EXISTS (SELECT 1 FROM json_each(?3) AS want WHERE NOT EXISTS "
            "(SELECT 1 FROM json_each(attributes) AS have WHERE have.key = want.key AND have.type = want.type AND "
            "(have.type = 'null' OR have.value = want.value))) AND json_extract(attributes, '$.p') IN (SELECT value "
            "FROM json_each(?4))");
  const std::vector<P> expected = {P::of_text("LOCAL"), P::of_text("t"),
                                   P::of_text(R"({"a.b":"v","b":[1,{"x":1,"y":2}]})"), P::of_text(R"(["e"])")};
  EXPECT_EQ(lite->params, expected);
  // Postgres has a containment operator for this, so one @> with a single parameter does the work.
  // Only equals_any is given, so the path is bound once, as $4, and the array branch is left out.
  auto pg = node_filter_sql_pg(f);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->where(),
            "scope = $1 AND node_type = $2 AND attributes @> $3 AND (jsonb_typeof(attributes->$4) = 'string' AND "
            "(attributes->>$4) = ANY($5::text[]))");
  // Index 2 holds $3. The text is the same sorted JSON as on SQLite, but the parameter is marked
  // as jsonb rather than text.
  EXPECT_EQ(pg->params[2], P::of_jsonb(R"({"a.b":"v","b":[1,{"x":1,"y":2}]})"));
}

// An equals_any without values drops the whole attribute match on both dialects, though its path
// is set. An empty attributes_contains is dropped on SQLite only; Postgres keeps the clause, which
// is true for any JSON object.
TEST(GraphFilter, EmptyPartsAddNothing) {
  const auto f = filter(R"({"scope":"LOCAL","attributes_contains":{},"attribute_match":{"path":"p","equals_any":[]}})");
  auto lite = node_filter_sql_sqlite(f);
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->where(), "scope = ?");
  auto pg = node_filter_sql_pg(f);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->where(), "scope = $1 AND attributes @> $2");
}

// These filters all decode; it is the SQL builders that refuse them.
TEST(GraphFilter, Refusals) {
  struct Case {
    std::string_view json;
    std::string_view sqlite;  // empty: accepted
    std::string_view pg;
  };
  // Inputs with two faults pin the order of checks: scope first, then on SQLite the type of
  // attributes_contains, then the path. Postgres accepts a non-object there, so the last case
  // reports the path instead. The path is checked even when no value list is given and the match
  // would add no clause.
  const Case cases[] = {
      {R"({})", "NodeFilter.scope is required (AV-47)", "NodeFilter.scope is required (AV-47)"},
      {R"({"scope":null,"attribute_match":{"path":""}})", "NodeFilter.scope is required (AV-47)",
       "NodeFilter.scope is required (AV-47)"},
      {R"({"scope":"LOCAL","attribute_match":{"path":""}})", "AttributeMatch.path must be non-empty",
       "AttributeMatch.path must be non-empty"},
      {R"({"scope":"LOCAL","attribute_match":{"path":"a.b","equals_any":["x"]}})",
       R"(AttributeMatch.path must be alphanumeric/underscore (got "a.b"))",
       R"(AttributeMatch.path must be alphanumeric/underscore (got "a.b"))"},
      {R"({"scope":"LOCAL","attribute_match":{"path":"a'\"b"}})",
       R"(AttributeMatch.path must be alphanumeric/underscore (got "a'\"b"))",
       R"(AttributeMatch.path must be alphanumeric/underscore (got "a'\"b"))"},
      {R"({"scope":"LOCAL","attributes_contains":[1]})", "attributes_contains must be a JSON object", ""},
      {R"({"scope":"LOCAL","attributes_contains":"s","attribute_match":{"path":""}})",
       "attributes_contains must be a JSON object", "AttributeMatch.path must be non-empty"},
  };
  for (const auto& c : cases) {
    const auto f = filter(c.json);
    auto lite = node_filter_sql_sqlite(f);
    auto pg = node_filter_sql_pg(f);
    // Pointers let both dialects' results run through one loop body without copying them.
    for (const auto& [r, want] : {std::pair{&lite, c.sqlite}, std::pair{&pg, c.pg}}) {
      if (want.empty()) {
        EXPECT_TRUE(r->has_value()) << c.json;
      } else {
        ASSERT_FALSE(r->has_value()) << c.json;
        EXPECT_EQ(r->error().variant(), Kind::InvalidArgument);
        EXPECT_EQ(r->error().display(), fmt::concat("invalid argument: ", want)) << c.json;
      }
    }
  }
}

TEST(GraphFilter, DecodeFaults) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // The array form needs at least its first element, so [] fails here, while {} decodes and is
  // refused later by the SQL builders. An exclude needs both of its fields.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct NodeFilter with 7 elements"},
      {R"({"scope":"LOCAL","scope":"LOCAL"})", "duplicate field `scope`"},
      {R"({"scope":"local"})",
       "unknown variant `local`, expected one of `LOCAL`, `IDENTITY`, `ENVIRONMENT`, `COMMUNITY`"},
      {R"({"scope":"LOCAL","exclude":{"node_type":"t"}})", "missing field `node_id_pattern`"},
  };
  // The compared prefix is nine characters longer than the message, the length of " at line ", so
  // extra words after the message would fail the test while the position itself stays free.
  for (const auto& c : cases) {
    auto f = json::decode<NodeFilter>(c.json);
    ASSERT_FALSE(f.has_value()) << c.json;
    // The reader's position follows: " at line L column C".
    EXPECT_EQ(f.error().message().substr(0, c.message.size() + 9), fmt::concat(c.message, " at line "));
  }
}

TEST(GraphErrors, SqliteMapperClassesByExtendedCode) {
  struct Case {
    int extended;
    Kind kind;
  };
  // The first seven codes share the low byte 19 (1555 - 6 * 256, 275 - 256) yet split between
  // Conflict and InvalidArgument, so the class cannot be chosen from the primary code alone.
  const Case cases[] = {
      {1555, Kind::Conflict},        {2067, Kind::Conflict}, {787, Kind::Conflict},  {2579, Kind::Conflict},
      {275, Kind::InvalidArgument},  {1299, Kind::InvalidArgument}, {1811, Kind::InvalidArgument},
      {20, Kind::InvalidArgument},   {5, Kind::Backend},     {6, Kind::Backend},    {1, Kind::Backend},
  };
  for (const auto& c : cases) {
    // SQLite keeps the primary code in the low eight bits of the extended one, so the mask yields
    // a consistent pair.
    const auto e = graph_sqlite_error(SqliteFailure{c.extended & 0xff, c.extended, "boom"}, "upsert_node");
    EXPECT_EQ(e.variant(), c.kind) << c.extended;
    EXPECT_EQ(e.detail(), "upsert_node: boom");
  }
}

TEST(GraphErrors, PgMapperClassesBySqlstate) {
  struct Case {
    std::string_view sqlstate;
    Kind kind;
    std::string_view text;
  };
  // Only 23503 and 23514 add a word after the operation name; the other states give the bare
  // "operation: message" form.
  const Case cases[] = {
      {"23503", Kind::Conflict, "delete_node FK: m"},         {"23505", Kind::Conflict, "delete_node: m"},
      {"23514", Kind::InvalidArgument, "delete_node CHECK: m"}, {"23502", Kind::InvalidArgument, "delete_node: m"},
      {"40001", Kind::Backend, "delete_node: m"},
  };
  for (const auto& c : cases) {
    // The detail must use the short message "m", not the longer text in the last field.
    const auto e = graph_pg_error(PgFailure{true, c.sqlstate, "m", "db error: ERROR: m"}, "delete_node");
    EXPECT_EQ(e.variant(), c.kind) << c.sqlstate;
    EXPECT_EQ(e.detail(), c.text);
  }
  // Without a server error there is no SQLSTATE to class by, so the result is Backend and the last
  // field supplies the text.
  const auto lost = graph_pg_error(PgFailure{false, "", "", "connection closed"}, "get_node");
  EXPECT_EQ(lost.variant(), Kind::Backend);
  EXPECT_EQ(lost.display(), "backend: get_node: connection closed");
}

TEST(GraphErrors, DisplayAndTokens) {
  // One byte over the cap, so both numbers in the text can be told apart.
  const auto big = GraphStoreError::attributes_too_large(1048577, 1048576);
  EXPECT_EQ(big.display(), "attributes too large: 1048577 bytes exceeds cap of 1048576");
  EXPECT_EQ(big.kind(), "quarngraph_attributes_too_large");
  EXPECT_EQ(GraphStoreError::not_implemented("x").display(), "not implemented: x");
  EXPECT_EQ(GraphStoreError::internal("y").kind(), "quarngraph_internal");
}

TEST(GraphAttributes, CapText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> cap;
  };
  // The text must be digits from end to end with at most one leading plus. Zero is a real cap,
  // distinct from the empty result of a refusal. The largest 64-bit value, 2^64 - 1, is accepted,
  // and one more is refused rather than wrapped to 0.
  const Case cases[] = {
      {"2048", 2048}, {"+2048", 2048}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"2k", std::nullopt},
      {" 2048", std::nullopt}, {"2048 ", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_attributes_cap(c.text), c.cap) << c.text;
}

TEST(GraphTraversal, ValidationOrder) {
  struct Case {
    TraversalConfig config;
    std::string_view message;  // empty: valid
  };
  // Early cases carry later faults too, which fixes the order: depth, then relationships, then the
  // row limit. The first has all three wrong and must report depth. Depth 16 passes and 17 does
  // not; the limit stops at 2^63 - 1, the largest signed 64-bit value.
  const Case cases[] = {
      {{0, {}, EdgeDirection::Both, 0}, "max_depth must be >= 1"},
      {{17, {"r"}, EdgeDirection::Both, 1}, "max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"},
      {{16, {}, EdgeDirection::Both, 0}, "edge_relationships must be non-empty (no wildcard traversal)"},
      {{16, {"r"}, EdgeDirection::Both, 0}, "per_level_limit must be >= 1"},
      {{1, {"r"}, EdgeDirection::Both, 9223372036854775808ull}, "per_level_limit must be <= 9223372036854775807"},
      {{16, {"r"}, EdgeDirection::Both, 9223372036854775807ull}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate(c.config);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
}

TEST(GraphScopes, ReadOnlyTheFourNamesExactly) {
  for (GraphScope s : {GraphScope::Local, GraphScope::Identity, GraphScope::Environment, GraphScope::Community}) {
    EXPECT_EQ(parse_scope(scope_name(s)), s) << scope_name(s);
  }
  // Near misses for a parser that looks only at length or leading letters: a wrong last letter, a
  // name with extra characters, a space at either end. The last text has an explicit length of 5,
  // since building it from the literal alone would stop at the NUL and test only "LOCA".
  for (std::string_view text : std::initializer_list<std::string_view>{"", "local", "LOCAL ", " LOCAL", "LOCAx", "IDENTITX", "ENVIRONMENt", "COMMUNITy",
                                "LOCALLOC", "COMMUNITYY", std::string_view("LOCA\0", 5)}) {
    EXPECT_FALSE(parse_scope(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quarn::graph

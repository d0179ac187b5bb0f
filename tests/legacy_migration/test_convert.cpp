// The legacy import's row conversions: timestamps in PostgreSQL's text form and RFC 3339, scopes,
// derived edge ids, attributes text and the two legacy-schema rules.
#include <gtest/gtest.h>

#include "json/time.hpp"
#include "legacy_migration/convert.hpp"

namespace quarn::legacy_migration {
namespace {

// Feeds literal legacy values to the conversion functions and pins the converted values and the
// wording of refusals. Most tests walk a table or list of inputs, asserting success before the
// value is dereferenced and failure before the error is read. Timestamps are compared as RFC 3339
// text in UTC, so an offset has to be applied and not just dropped.
std::string utc(const json::Timestamp& t) { return json::format_rfc3339(t); }

TEST(LegacyTimestamp, ReadsServerTextRfc3339AndZonelessUtc) {
  // The offset is subtracted, so 12:30 at +02:00 becomes 10:30Z, and a text without a zone is
  // taken as UTC. A seventh fraction digit is cut, not rounded up: .1234567 gives .123456.
  // Surrounding whitespace is ignored.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"2024-05-01 12:30:00+00", "2024-05-01T12:30:00Z"},
      {"2024-05-01 12:30:00.123456+00", "2024-05-01T12:30:00.123456Z"},
      {"2024-05-01 12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01 12:30:00", "2024-05-01T12:30:00Z"},
      {"2024-05-01T12:30:00", "2024-05-01T12:30:00Z"},
      {"  2024-05-01T12:30:00.5Z \n", "2024-05-01T12:30:00.500Z"},
      {"2024-05-01 12:30:00.1234567+00", "2024-05-01T12:30:00.123456Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_legacy_timestamp(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().display();
    EXPECT_EQ(utc(*t), c.out) << c.in;
  }
}

TEST(LegacyTimestamp, RefusesOtherOffsetsAndBareDates) {
  // An hour-only offset is refused when it isn't +00, although +02:00 with minutes is accepted
  // above. A time without seconds is refused too. The error quotes the input unchanged, even when
  // it is empty.
  for (std::string_view in : {"2024-05-01 12:30:00+05", "2024-05-01", "", "2024-05-01 12:30", "yesterday"}) {
    auto t = parse_legacy_timestamp(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().display(), "invalid argument: unparseable legacy timestamp: \"" + std::string(in) + "\"");
    EXPECT_EQ(t.error().kind(), "legacy_migration_invalid_argument");
  }
}

TEST(LegacyScope, UpperCasesWithoutTrimming) {
  EXPECT_EQ(*normalize_legacy_scope("local"), graph::GraphScope::Local);
  EXPECT_EQ(*normalize_legacy_scope("Local"), graph::GraphScope::Local);
  EXPECT_EQ(*normalize_legacy_scope("community"), graph::GraphScope::Community);
  // The dotless i is outside ASCII, so upper-casing ASCII letters alone would leave it as it is
  // and the scope would not be recognised.
  EXPECT_EQ(*normalize_legacy_scope("identıty"), graph::GraphScope::Identity);  // dotless i capitalises to I
  for (std::string_view bad : {" local", "local ", "", "global"}) {
    auto s = normalize_legacy_scope(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    // The error quotes the text as received, before upper-casing: "global" stays in lower case.
    EXPECT_EQ(s.error().display(), "invalid argument: unknown legacy scope: \"" + std::string(bad) + "\"");
  }
}

TEST(LegacyEdgeId, KeepsUuidsAndDerivesNameBasedOnes) {
  const std::string id = "0b5e1c2a-8f3d-4c1e-9a7b-3d2f1e0c9b8a";
  // Upper case, braces, the URN prefix and missing hyphens are all spellings of one UUID, and each
  // must come out in the lower-case hyphenated form.
  for (std::string_view in : {"0B5E1C2A-8F3D-4C1E-9A7B-3D2F1E0C9B8A", "{0b5e1c2a-8f3d-4c1e-9a7b-3d2f1e0c9b8a}",
                              "urn:uuid:0b5e1c2a-8f3d-4c1e-9a7b-3d2f1e0c9b8a", "0b5e1c2a8f3d4c1e9a7b3d2f1e0c9b8a"}) {
    EXPECT_EQ(legacy_edge_uuid(in), id) << in;
  }
  // This text is no UUID, so an id is computed from it. The 5 opening the third group marks a
  // version 5 (SHA-1, name-based) UUID. Pinning the full value makes any change of the derivation
  // fail here, which the equality check below would not notice.
  EXPECT_EQ(legacy_edge_uuid("edge-1"), "8ecaafef-ce5e-5643-a58a-400fa00ad774");
  EXPECT_EQ(legacy_edge_uuid("edge-1"), legacy_edge_uuid("edge-1"));
  EXPECT_NE(legacy_edge_uuid("edge-1"), legacy_edge_uuid("edge-2"));
}

TEST(LegacyAttributes, EmptyIsAnObjectAndBrokenTextFails) {
  EXPECT_EQ(json::encode(*decode_legacy_attributes_text(std::nullopt)), "{}");
  EXPECT_EQ(json::encode(*decode_legacy_attributes_text(std::string())), "{}");
  // Valid JSON that is not an object is passed through, so callers cannot count on getting an
  // object.
  EXPECT_EQ(json::encode(*decode_legacy_attributes_text(std::string("[1, 2]"))), "[1,2]");
  auto broken = decode_legacy_attributes_text(std::string("{\"a\":"));
  ASSERT_FALSE(broken.has_value());
  // Only the prefix is compared, leaving the rest of the parser's message free to change.
  EXPECT_TRUE(broken.error().display().starts_with("backend: attributes JSON decode: ")) << broken.error().display();
  // Absent and empty differ here, unlike for attributes: a missing author gets the placeholder,
  // while an empty one stays empty.
  EXPECT_EQ(legacy_updated_by(std::nullopt), "legacy_unattributed");
  EXPECT_EQ(legacy_updated_by(std::string()), "");
}

TEST(LegacySchema, PostgresAndSqliteRules) {
  // Digits are allowed after the first character, and 64 characters is one above the limit. The
  // name with a NUL is given its length explicitly, because a view made from the plain literal
  // would end at "a" and be accepted.
  const struct {
    std::string_view in;
    std::string_view pg;  // empty: accepted
  } cases[] = {
      {"public", ""},
      {"_old2", ""},
      {"a2_b", ""},
      {"", "legacy_schema length out of range: 0 (must be 1..=63)"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "legacy_schema length out of range: 64 (must be 1..=63)"},
      {"Legacy", "legacy_schema must start with lowercase letter or underscore (got 'L')"},
      {"my-schema", "legacy_schema contains invalid character '-'"},
      {"a\"b", "legacy_schema contains invalid character '\"'"},
      {"a'b", "legacy_schema contains invalid character '\\''"},
      {std::string_view("a\0b", 3), "legacy_schema contains invalid character '\\0'"},
      {"a.b.c", "legacy_schema contains invalid character '.'"},
  };
  for (const auto& c : cases) {
    auto r = check_pg_legacy_schema(c.in);
    if (c.pg.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The expected texts have no kind prefix, so this compares message(); the SQLite check below
      // compares display(), which begins with "invalid argument: ".
      EXPECT_EQ(r.error().message(), c.pg);
    }
  }
  EXPECT_TRUE(check_sqlite_legacy_schema("public").has_value());
  // The match is exact: neither case nor trailing space is forgiven, and an empty name does not
  // default to "public".
  for (std::string_view bad : {"main", "Public", "public ", ""}) {
    auto r = check_sqlite_legacy_schema(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid argument: SQLite has no schema namespace; legacy_schema must be "
                                   "\"public\" (got \"" + std::string(bad) + "\")");
  }
}

}  // namespace
}  // namespace quarn::legacy_migration

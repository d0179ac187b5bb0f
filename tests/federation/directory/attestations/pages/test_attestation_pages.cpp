// The scoped attestation pages on both backends: the cursor and page JSON, the group scopes of a
// resolved caller, the order of the checks, and the failure texts.
#include "../../directory_test_support.hpp"
#include "federation/directory/attestations/pages/pages.hpp"

namespace quarn::federation::testing {
namespace {

// Stored form of the id: lower case with hyphens. SetUp writes this row through put_attestation,
// and the rows in other scopes or with other column values are selected from it, so it must be in
// the store before any of them.
constexpr const char* kSource = "0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

TEST(AttestationPageJson, CursorReadsAndPagesWrite) {
  // The text carries an unknown member, a time with an offset and seven fractional digits, and
  // version v2. All of it reads: the reader skips members it does not know and leaves judging the
  // version to the listing.
  auto c = attestation_cursor_from_json(
      R"({"extra":[1],"version":"v2","last_asserted_at":"2026-03-02T12:00:00.1234567+02:00","last_attestation_id":"x"})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->version, "v2");
  // 12:00 at +02:00 is 10:00 UTC. The seventh digit is cut, not rounded: .1234567 becomes .123456,
  // where rounding would give .123457.
  EXPECT_EQ(json::format_rfc3339(c->last_asserted_at), "2026-03-02T10:00:00.123456Z");

  // An array with the three values in order is refused just like null, so only an object will do.
  // In the last text the repeated version is reported although the two other members are missing
  // as well, so a duplicate is found before absent members are looked for.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"last_asserted_at":"2026-01-01T00:00:00Z","last_attestation_id":"x"})", "missing field `version`"},
      {"null", "invalid type"},
      {R"(["v1","2026-01-01T00:00:00Z","x"])", "invalid type"},
      {R"({"version":"v1","version":"v1"})", "duplicate field `version`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = attestation_cursor_from_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
  }

  AttestationListPage empty;
  // With no further page next_cursor is written as null rather than left out.
  EXPECT_EQ(attestation_list_page_to_json(empty), R"({"items":[],"next_cursor":null})");
  Attestation a;
  a.attestation_id = "id-1";
  a.asserted_at = ts("2026-03-01T00:00:00Z");
  AttestationListPage one;
  one.items.push_back(a);
  one.next_cursor = next_attestation_cursor(a);
  const std::string text = attestation_list_page_to_json(one);
  EXPECT_TRUE(text.ends_with(
      R"(],"next_cursor":{"version":"v1","last_asserted_at":"2026-03-01T00:00:00Z","last_attestation_id":"id-1"}})"))
      << text;
  // 14 is the length of "next_cursor": with its two quotes and the colon (11 + 2 + 1), so the cut
  // starts at the cursor's opening brace. Taking 1 from the size drops the page's own closing
  // brace, which leaves just the cursor object.
  auto back = attestation_cursor_from_json(text.substr(text.find("\"next_cursor\":") + 14, text.size() - 1 -
                                                                                        (text.find("\"next_cursor\":") + 14)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, *one.next_cursor);

  EXPECT_EQ(attestation_pages::prefix_like_pattern(R"(a_b%c\)"), R"(a\_b\%c\\%)");
  // The flag picks the wording: false gives the text the SQLite listing returns, true the
  // PostgreSQL one, as the test of the check order below expects from the two backends.
  EXPECT_EQ(attestation_pages::unsupported_version("v2", false).display().find("AttestationCursor version v2 "
                                                                                 "unsupported; v1 only") != std::string::npos,
            true);
  EXPECT_NE(attestation_pages::unsupported_version("v2", true).display().find("unsupported; v0.5.5 ships v1"),
            std::string::npos);
  EXPECT_EQ(attestation_pages::cursor_id_text("{0F6B5A4E-1C2D-4E3F-8A9B-0C1D2E3F4A5B}"), kSource);
  // Text that is no UUID comes back unchanged instead of failing, so a cursor with such an id is
  // not refused at this step.
  EXPECT_EQ(attestation_pages::cursor_id_text("not-a-uuid"), "not-a-uuid");
}

class AttestationPageTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function. Without this
    // line the code below would go on to use a directory that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = TestKeys::make();
    ASSERT_TRUE(dir().put_public_key(self_signed("alice", alice_, true)));
    // Bob never signs here, so his keys are not kept, but his key must be registered for a row to
    // name him as the attested one.
    ASSERT_TRUE(dir().put_public_key(self_signed("bob", TestKeys::make(), true)));
    Attestation a;
    a.attestation_id = kSource;
    a.attesting_key_id = "alice";
    a.attested_key_id = "bob";
    a.attestation_type = "vouches_for";
    a.asserted_at = ts("2026-03-01T10:00:00Z");
    a.attestation_envelope = js(R"({"note":"ok"})");
    // The hash and both signatures cover these canonical bytes. The classical signature has to be
    // made first because it is an input to the post-quantum one.
    std::string bytes = *verify::jcs_canonicalize(a.attestation_envelope);
    a.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    auto classical = alice_.ed_sign(bytes);
    a.scrub_signature_classical = crypto::base64_encode(classical);
    a.scrub_signature_pqc = crypto::base64_encode(alice_.pq_sign(bytes, classical));
    a.scrub_key_id = "alice";
    a.scrub_timestamp = a.asserted_at;
    auto ok = dir().put_attestation(a);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    // Copies of the stored row in the other scopes (test setup only: the copies keep the source's
    // hash, which no listing checks).
    const std::pair<const char*, const char*> copies[] = {{"1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d", "self"},
                                                          {"2b3c4d5e-6f7a-4b2c-8d3e-4f5a6b7c8d9e", "family"},
                                                          {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e0f", "community"}};
    for (const auto& [id, scope] : copies) {
      // The two columns that differ, attestation_id and cohort_scope, are absent here and given as
      // literals in the SELECT. One list serves both the INSERT and the SELECT, so the columns
      // cannot fall out of step.
      const std::string cols =
          "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
          "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
          "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, tier";
      // The first statement is for SQLite, the second for PostgreSQL, where the tables live in the
      // quarnvorn schema.
      exec("INSERT INTO federation_attestations (attestation_id, cohort_scope, " + cols + ") SELECT '" + id + "', '" +
               scope + "', " + cols + " FROM federation_attestations WHERE attestation_id = '" + kSource + "'",
           "INSERT INTO quarnvorn.federation_attestations (attestation_id, cohort_scope, " + cols + ") SELECT '" + id +
               "', '" + scope + "', " + cols + " FROM quarnvorn.federation_attestations WHERE attestation_id = '" +
               kSource + "'");
    }
  }

  // Returns the scopes in page order, so a comparison checks both which rows the caller may see
  // and how ties are sorted. All four rows share one asserted_at, which leaves the id to decide.
  std::vector<std::string> scopes_seen(const std::optional<CallerScope>& scope) {
    AttestationFilter f;
    f.attested_key_id = "bob";
    auto page = list_attestation_page(dispatch(), "list_attestations_for", f, std::nullopt, 100, scope);
    // EXPECT is used because ASSERT cannot leave a function that returns a value; a failed page
    // then yields an empty list.
    EXPECT_TRUE(page.has_value()) << page.error().display();
    std::vector<std::string> out;
    if (page) {
      for (const auto& a : page->items) out.push_back(a.cohort_scope);
    }
    return out;
  }

  engine::BackendDispatch dispatch() {
    engine::BackendDispatch b;
    // Whichever backend the fixture opened decides the kind: a set sqlite_ means SQLite, otherwise
    // PostgreSQL.
    b.kind = sqlite_ ? engine::BackendKind::Sqlite : engine::BackendKind::Postgres;
    b.sqlite = sqlite_;
    b.postgres = postgres_;
    return b;
  }

  TestKeys alice_;
};

// Ties at one instant come by id, descending; the scope's subject column is attested_key_id.
TEST_P(AttestationPageTest, GroupScopesOfAResolvedCaller) {
  using V = std::vector<std::string>;
  // With no resolved caller only the federation row is listed.
  EXPECT_EQ(scopes_seen(std::nullopt), V{"federation"});
  // Bob is the attested key, so the self row opens to him. Its id starts with 1a and the
  // federation row's with 0f, hence self comes first in descending order.
  EXPECT_EQ(scopes_seen(CallerScope{"bob", {}, {}}), (V{"self", "federation"}));
  EXPECT_EQ(scopes_seen(CallerScope{"carol", {"bob"}, {}}), (V{"family", "federation"}));
  // The second member opens family rows and the third community rows, and bob may stand anywhere
  // in either list. The ids start with 3c, 2b and 0f, which gives this order.
  EXPECT_EQ(scopes_seen(CallerScope{"carol", {"a", "bob"}, {"bob", "z"}}), (V{"community", "family", "federation"}));
  // Alice attested all four rows, yet she sees only the federation one: being the attester, or
  // having alice in her groups, does not match the subject bob.
  EXPECT_EQ(scopes_seen(CallerScope{"alice", {"alice"}, {"alice"}}), V{"federation"});
}

TEST_P(AttestationPageTest, ChecksInOrderWithTheirTexts) {
  AttestationFilter f;
  AttestationCursor v2{"v2", ts("2026-01-01T00:00:00Z"), "x"};
  // The limit is looked at before the cursor's version.
  for (std::int64_t limit : {0LL, -1LL, 10001LL}) {
    // The tried limits are 0 and -1 below the range and 10001 just above it. The cursor is
    // unusable as well, so an error about the limit shows which check comes first.
    auto r = list_attestation_page(dispatch(), "list_attestations", f, v2, limit, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().token(), "read_invalid_argument");
    EXPECT_NE(r.error().display().find("limit must be in [1, 10000], got " + std::to_string(limit)), std::string::npos);
  }
  // 10000 is the highest limit allowed, so the check passes on to the cursor's version.
  auto r = list_attestation_page(dispatch(), "list_attestations", f, v2, 10000, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "read_invalid_cursor");
  EXPECT_NE(r.error().display().find(is_sqlite() ? "AttestationCursor version v2 unsupported; v1 only"
                                                 : "AttestationCursor version v2 unsupported; v0.5.5 ships v1"),
            std::string::npos);
  // The length of 6 keeps the NUL inside the string; built from the literal alone the text would
  // end at "al" and be valid.
  f.attesting_key_id = std::string("al\0ice", 6);
  r = list_attestation_page(dispatch(), "list_attestations", f, std::nullopt, 10, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "read_invalid_argument");
  // The page written from the statement makes the same checks in the same order.
  const std::pair<std::optional<AttestationCursor>, std::int64_t> cases[] = {{v2, 0}, {v2, 10000}, {std::nullopt, 10}};
  // The filter still holds the NUL, so the first two cases carry more than one error. Equal texts
  // therefore show that both functions stop at the same check.
  for (const auto& [c, limit] : cases) {
    auto decoded = list_attestation_page(dispatch(), "list_attestations", f, c, limit, std::nullopt);
    auto written = list_attestation_page_json(dispatch(), "list_attestations", f, c, limit, std::nullopt);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), decoded.error().display());
  }
}

TEST_P(AttestationPageTest, AnUnreadableRowFailsThePage) {
  // SQLite accepts the bad time as text. On PostgreSQL the row is spoiled through subject_key_ids
  // instead, with a number where the reader expects strings.
  exec("UPDATE federation_attestations SET asserted_at = 'not a time' WHERE cohort_scope = 'federation'",
       "UPDATE quarnvorn.federation_attestations SET subject_key_ids = '[1]'::jsonb "
       "WHERE cohort_scope = 'federation'");
  AttestationFilter f;
  f.attested_key_id = "bob";
  auto r = list_attestation_page(dispatch(), "list_attestations_for", f, std::nullopt, 10, std::nullopt);
  // One row that cannot be read fails the whole page; it is not skipped, which would hide it from
  // the caller.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "read_backend");
  EXPECT_NE(r.error().display().find(is_sqlite() ? "list_attestations_for row: " : "decode Attestation: "),
            std::string::npos)
      << r.error().display();
  // The page written from the statement fails alike.
  auto written = list_attestation_page_json(dispatch(), "list_attestations_for", f, std::nullopt, 10, std::nullopt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().token(), r.error().token());
  EXPECT_EQ(written.error().display(), r.error().display());
}

// Every condition of the filter at once, each value bound: the statement runs on both dialects.
TEST_P(AttestationPageTest, EveryFilterMemberTogether) {
  AttestationFilter f;
  f.attesting_key_id = "alice";
  f.attested_key_id = "bob";
  f.attestation_type = "vouches_for";
  f.pqc_completed = false;
  f.dimension_prefixes = {"a_b", "50%\\"};
  f.valid_at = ts("2026-03-01T10:00:00Z");
  f.confidence_floor = 0.5;
  f.subject_key_id = "carol";
  // The time lies after all stored rows, so the cursor excludes none of them, and the id is in
  // braces and upper case to send a form other than the stored one through the statement.
  AttestationCursor cursor{"v1", ts("2027-01-01T00:00:00Z"), "{0F6B5A4E-1C2D-4E3F-8A9B-0C1D2E3F4A5B}"};
  auto page = list_attestation_page(dispatch(), "list_attestations", f, cursor, 10,
                                    CallerScope{"bob", {"f1", "f2"}, {"c1"}});
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // The stored envelopes have no dimension to match the prefixes, so an empty page is right; what
  // counts is that the statement ran without an error.
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->next_cursor.has_value());
}

// The page written from the statement's columns equals the page written from the decoded rows,
// over the row forms that change what is written: members left out at their defaults or when
// empty, integer and non-finite weights, escaped texts and lists, times in other stored forms,
// and envelopes that must be read whole (keys out of order, white space).
TEST_P(AttestationPageTest, StatementPageEqualsTheDecodedPage) {
  // Both clauses are applied to a fresh copy of the source row. They differ where the stored forms
  // do: weight 1 on SQLite stands against NaN on PostgreSQL, and a time with a space and no zone
  // exists only on the SQLite side.
  struct Variant {
    const char* id;
    const char* sqlite_set;
    const char* pg_set;
  };
  const Variant variants[] = {
      {"4d5e6f7a-8b9c-4d4e-8f5a-6b7c8d9e0f1a",
       "weight = 0.1, expires_at = '2026-04-01T00:00:00.5+00:00', pqc_completed_at = "
       "'2026-03-01T10:00:00.123456+00:00', subject_key_ids = '[\"carol\",\"d\\\"q\\u0001\"]', "
       "withdraws_admission_rule = 2",
       "weight = 0.1, expires_at = '2026-04-01T00:00:00.5Z', pqc_completed_at = '2026-03-01T10:00:00.123456Z', "
       "subject_key_ids = '[\"carol\", \"d\\\"q\\u0001\"]'::jsonb, withdraws_admission_rule = 2"},
      {"5e6f7a8b-9c0d-4e5f-9a6b-7c8d9e0f1a2b",
       "weight = 1, scrub_signature_pqc = NULL, tier = 'local', promoted_at = '2026-03-02T00:00:00+00:00', "
       "cohort_scope = 'self'",
       "weight = 'NaN', scrub_signature_pqc = NULL, tier = 'local', promoted_at = '2026-03-02T00:00:00Z', "
       "cohort_scope = 'self'"},
      {"6f7a8b9c-0d1e-4f6a-8b7c-8d9e0f1a2b3c",
       "weight = 1e-7, attestation_envelope = '{\"b\": 1, \"a\": [1e3, \"x\\u00e9\"]}'",
       "weight = 1e-7, attestation_envelope = '{\"b\": 1, \"a\": [1e3, \"x\\u00e9\"]}'"},
      {"7a8b9c0d-1e2f-4a7b-9c8d-9e0f1a2b3c4d",
       "asserted_at = '2026-03-01 09:00:00', attestation_type = 'a\"b\\' || char(10) || 'é'",
       "asserted_at = '2026-03-01T09:00:00.000001Z', attestation_type = E'a\"b\\\\\\n\u00e9'"},
  };
  // Unlike the list in SetUp this one includes cohort_scope, so a copy stays in the federation
  // scope unless its variant changes it.
  const std::string cols =
      "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
      "pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier";
  for (const Variant& v : variants) {
    exec("INSERT INTO federation_attestations (attestation_id, " + cols + ") SELECT '" + v.id + "', " + cols +
             " FROM federation_attestations WHERE attestation_id = '" + kSource + "'",
         "INSERT INTO quarnvorn.federation_attestations (attestation_id, " + cols + ") SELECT '" + v.id + "', " +
             cols + " FROM quarnvorn.federation_attestations WHERE attestation_id = '" + kSource + "'");
    exec(std::string("UPDATE federation_attestations SET ") + v.sqlite_set + " WHERE attestation_id = '" + v.id + "'",
         std::string("UPDATE quarnvorn.federation_attestations SET ") + v.pg_set + " WHERE attestation_id = '" + v.id +
             "'");
  }
  AttestationFilter f;
  f.attested_key_id = "bob";
  // Bob is the subject himself and stands in both group lists, so the self, family, community and
  // federation rows are all visible.
  const CallerScope scope{"bob", {"bob"}, {"bob"}};
  // Whole, then walked two rows a page (the cursors of the decoded pages lead the walk).
  for (std::int64_t limit : {100, 2}) {
    std::optional<AttestationCursor> cursor;
    std::size_t rows = 0;
    // Ten pages are more than eight rows need at two a page; the bound ends the walk even if a
    // cursor failed to move forward.
    for (int page_number = 0; page_number < 10; ++page_number) {
      auto decoded = list_attestation_page(dispatch(), "list_attestations", f, cursor, limit, scope);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      auto written = list_attestation_page_json(dispatch(), "list_attestations", f, cursor, limit, scope);
      ASSERT_TRUE(written.has_value()) << written.error().display();
      // The whole text is compared, so the next cursor must agree as well as the rows.
      EXPECT_EQ(*written, attestation_list_page_to_json(*decoded)) << "limit " << limit << " page " << page_number;
      rows += decoded->items.size();
      if (!decoded->next_cursor) break;
      cursor = decoded->next_cursor;
    }
    // (A walk may meet a row twice: the SQLite row stored in the other time form compares as text.)
    if (limit == 100) {
      // One source row, three copies in other scopes and four variants make eight.
      EXPECT_EQ(rows, 8u);
    }
  }
}

QUARN_BOTH_BACKENDS(AttestationPageTest);

}  // namespace
}  // namespace quarn::federation::testing

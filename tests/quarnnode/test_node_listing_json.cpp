// The contribution and vote pages written straight from the statement's rows, on both backends:
// byte for byte the text json::encode writes for the record pages (list_contributions,
// list_votes), with the same next cursor, over the row forms that matter (payload forms the
// reparse writer copies and those it leaves to the decoder, witness sets, escapes, stored time
// forms, optional columns), and with the same failure for a row that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/backend_fixture.hpp"
#include "quarnnode/store.hpp"
#include "store_calls.hpp"

namespace quarn::quarnnode {
namespace {

using namespace testing_calls;

// Compares two ways of listing the same stored rows: record pages encoded afterwards, and pages
// produced directly as text. The fixtures insert rows with raw SQL, so payloads, times and bytes
// can take forms that a normal put might not produce. A shared page walk then runs both listings
// in step from the first page and requires equal text, cursors and failures. Because the record
// listing is the yardstick, most tests state no expected JSON of their own. Rows are inserted
// under small numbers that become fixed-width ids, so id order follows insertion numbers.
std::string id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

// Builds an SQL string literal by doubling single quotes: it's becomes 'it''s'. Backslashes and
// all other bytes pass through unchanged, which the tests on escapes and bad UTF-8 rely on.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// A complete witness set with a fraction, a null member and a signing time of nine fraction
// digits, so the nested values are compared as well as the outer ones.
constexpr const char* kWitnessSet =
    R"({"witnesses":[{"witness_id":"w1","jurisdiction":"EU","operator":"op","software_stack":"s",)"
    R"("cell_expertise":0.8,"signature":{"ed25519":"sig","ml_dsa_65":null,"signed_at":"2026-01-02T03:04:05.123456789Z"}}],)"
    R"("diversity_proof":{"jurisdictions":["EU"],"operators_distinct":1,"software_stacks_distinct":1,)"
    R"("cell_expertise_floor_met":true}})";

// One stored contribution: its payload text (PostgreSQL keeps it beside a jsonb of `{}`), witness
// set text or none, and instant (SQLite's stored text; PostgreSQL takes it as timestamptz).
struct ContributionForm {
  std::string payload = R"({"n":1})";
  // Without a value the SQLite column gets SQL NULL, while PostgreSQL gets the JSON value null.
  std::optional<std::string> witness;
  std::string at = "2026-01-02T03:04:05.000000Z";
  std::string domain = "medicine";
};

// One stored vote: payload text, instant, optional contribution and subject.
struct VoteForm {
  std::string payload = R"({"rationale":null,"score":1})";
  std::string at = "2026-01-02T03:04:05.000000Z";
  // When set, the put first stores a contribution for the vote to point at.
  bool contribution = false;
  std::optional<std::string> subject;
};

// Fixture for both backends. Its puts bypass the store's own write path, and its page comparison
// is reused by the derived fixture below.
class NodeListingJsonTest : public testing::BackendTest {
 protected:
  // Votes go first because they can refer to contributions.
  void clear() { exec("DELETE FROM quarnnode_votes; DELETE FROM quarnnode_contributions;",
                      "DELETE FROM quarnnode.votes; DELETE FROM quarnnode.contributions;"); }

  // The author text holds double quotes, so every row stored here needs escaping when it is
  // written out.
  void put(int i, const ContributionForm& f) {
    const std::string witness = f.witness ? quoted(*f.witness) : "NULL";
    exec("INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
         "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, "
         "dizoziz_row_hash) VALUES (" + quoted(id(i)) + ", 'proposal', " + quoted(f.domain) + ", 'en', 'proposal', 'author \"q\"', " + quoted(f.payload) + ", " + witness + ", " + quoted(f.at) +
             ", 'sig', 'a', 1, 'h')",
         "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
         "author_id, payload, payload_text, witness_set, submitted_at, signature, signing_key_id, "
         "signature_verified, dizoziz_row_hash) VALUES (" + quoted(id(i)) + ", 'proposal', " + quoted(f.domain) +
             ", 'en', 'proposal', 'author \"q\"', '{}', " + quoted(f.payload) + ", " +
             (f.witness ? quoted(*f.witness) : "'null'") + ", " + quoted(f.at) + ", 'sig', 'a', TRUE, 'h')");
  }

  void put(int i, const VoteForm& f) {
    // The linked contribution has to exist before the vote names it. Numbers from 1000 up keep
    // such rows apart from those a test numbers from 0.
    if (f.contribution) put(1000 + i, ContributionForm{});
    const std::string contribution = f.contribution ? quoted(id(1000 + i)) : "NULL";
    const std::string subject = f.subject ? quoted(*f.subject) : "NULL";
    exec("INSERT INTO quarnnode_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
         "signature, signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (" + quoted(id(i)) + ", " +
             contribution + ", 'voter\\u', 'd\xC3\xA9', 'l', " + quoted(f.payload) + ", " + quoted(f.at) +
             ", 'sig', 'v', 1, 'h', " + subject + ")",
         "INSERT INTO quarnnode.votes (vote_id, contribution_id, voter_id, domain, language, payload, payload_text, "
         "cast_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (" +
             quoted(id(i)) + ", " + contribution + ", 'voter\\u', 'd\xC3\xA9', 'l', '{}', " + quoted(f.payload) +
             ", " + quoted(f.at) + ", 'sig', 'v', TRUE, 'h', " + subject + ")");
  }

  // Every page at `limit` from the first: the JSON page equals the record page encoded, and
  // the next cursor is the same; a failure is the same failure.
  template <class Records, class Json>
  void same_pages(Records records, Json fast, std::int64_t limit, const std::string& label) {
    std::optional<ListCursor> cursor;
    // At most 50 pages are walked, which also ends the loop if a cursor never runs out. With 120
    // rows, limit 1 compares the first 50 rows, while limit 100 reaches the end in two pages.
    for (int n = 0; n < 50; ++n) {
      auto old_page = records(cursor, limit);
      auto new_page = fast(cursor, limit);
      // An assertion that fails here returns from this function, so the code below never reads a
      // page out of a failed result.
      ASSERT_EQ(static_cast<bool>(old_page), static_cast<bool>(new_page)) << label;
      // Once both sides have failed there is no cursor to go on with, so the walk ends after
      // comparing the kind and the full message.
      if (!old_page) {
        EXPECT_EQ(old_page.error().kind(), new_page.error().kind()) << label;
        EXPECT_EQ(old_page.error().display(), new_page.error().display()) << label;
        return;
      }
      EXPECT_EQ(json::encode(*old_page), new_page->text) << label;
      EXPECT_EQ(old_page->next_cursor.has_value(), new_page->next_cursor.has_value()) << label;
      // A page without a next cursor is the last one.
      if (!old_page->next_cursor) return;
      // Cursors are compared through their JSON text, which covers whatever the encoder writes for
      // them.
      EXPECT_EQ(json::encode(*old_page->next_cursor), json::encode(*new_page->next_cursor)) << label;
      // The record listing's cursor drives both sides, so the two walks cannot drift apart.
      cursor = old_page->next_cursor;
    }
  }

  void same_contribution_pages(const std::string& label) {
    // Limit 1 makes the listing resume from a cursor after each row, 2 mixes resuming with
    // neighbours on a page, and 100 puts many rows in one text.
    for (std::int64_t limit : {1, 2, 100}) {
      same_pages([&](const std::optional<ListCursor>& c,
                     std::int64_t l) { return list_contributions(backend_, ContributionsFilter{}, c, l); },
                 [&](const std::optional<ListCursor>& c,
                     std::int64_t l) { return list_contributions_json(backend_, ContributionsFilter{}, c, l); },
                 limit, label);
    }
  }

  void same_vote_pages(const std::string& label) {
    for (std::int64_t limit : {1, 2, 100}) {
      same_pages([&](const std::optional<ListCursor>& c,
                     std::int64_t l) { return list_votes(backend_, VotesFilter{}, c, l); },
                 [&](const std::optional<ListCursor>& c,
                     std::int64_t l) { return list_votes_json(backend_, VotesFilter{}, c, l); },
                 limit, label);
    }
  }
};

TEST_P(NodeListingJsonTest, ContributionPagesEqualTheRecordPages) {
  std::vector<ContributionForm> forms;
  // The forms cover spaces between tokens, keys out of order, repeated keys, several spellings of
  // numbers, escapes that could be written shorter, and payloads that are not objects.
  for (const char* payload :
       {R"({"n":1})", R"({ "b" : [1, 2.50, 1e3, -0],  "a" : "x" })", R"({"a":2.50,"b":1e3,"c":-0,"d":"\u00e9\n\"q\"\/","e":null})",
        R"(null)", R"("text")", R"([])", R"({"a":{"z":1,"y":2}})", R"({"k":1,"k":2})", "{\"a\":\"\xC3\xA9\\u0001\"}"}) {
    ContributionForm f;
    f.payload = payload;
    forms.push_back(f);
  }
  ContributionForm with_witness;
  with_witness.witness = kWitnessSet;
  forms.push_back(with_witness);
  ContributionForm escaped;
  // Holds a quote, a backslash, a control byte, a two-byte character and U+2028, a three-byte line
  // separator.
  escaped.domain = "do\"main\\ \x01 \xC3\xA9 \xE2\x80\xA8";
  forms.push_back(escaped);
  // Equal instants page by id; the instants' stored forms differ on SQLite.
  for (const char* at : {"2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05.123000Z", "2026-01-02T03:04:05.123456Z",
                         "1999-12-31T23:59:59.999999Z"}) {
    ContributionForm f;
    f.at = at;
    forms.push_back(f);
  }
  // SQLite keeps the instant as the text given, so an offset, a space separator or a short
  // fraction is still there when the row is read. A PostgreSQL timestamptz keeps just the instant.
  if (sqlite()) {
    for (const char* at : {"2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05", "2026-01-02T03:04:05.5Z"}) {
      ContributionForm f;
      f.at = at;
      forms.push_back(f);
    }
  }
  // The index becomes the id. Most forms share the default instant, so at small limits the cursor
  // has to tell rows apart by id.
  for (std::size_t i = 0; i < forms.size(); ++i) put(static_cast<int>(i), forms[i]);
  same_contribution_pages("all forms");
  auto page = list_contributions_json(backend_, ContributionsFilter{}, std::nullopt, 100);
  ASSERT_TRUE(page);
  // The witness set must appear as a nested object; as a quoted string its inner quotes would be
  // escaped and this search would miss.
  EXPECT_NE(page->text.find(R"("witness_set":{"witnesses":[{"witness_id":"w1")"), std::string::npos);
}

// A row the listing cannot take fails the page with the record listing's failure, also when a
// readable row comes first.
TEST_P(NodeListingJsonTest, BrokenContributionRowsFailAsTheRecordListingFails) {
  ContributionForm bad_json;
  bad_json.payload = R"({"a":)";
  ContributionForm bad_witness;
  // This is valid JSON, so the row fails when it is read as a witness set and not while it is
  // parsed.
  bad_witness.witness = R"({"witnesses":[]})";
  for (const auto& [label, form] : std::vector<std::pair<std::string, ContributionForm>>{
           {"payload", bad_json}, {"witness", bad_witness}}) {
    // Each round starts empty so that it holds exactly one broken row.
    clear();
    put(1, form);
    ContributionForm later;
    // The listing runs from newest to oldest, so this readable row of 2030 is met before the
    // broken one of 2026.
    later.at = "2030-01-01T00:00:00.000000Z";
    put(2, later);
    auto page = list_contributions_json(backend_, ContributionsFilter{}, std::nullopt, 10);
    EXPECT_FALSE(page) << label;
    same_contribution_pages(label);
  }
  if (sqlite()) {
    // An unreadable time on a later row is the answer, as the record listing reads every row
    // before it decodes any.
    clear();
    put(1, bad_json);
    ContributionForm bad_time;
    bad_time.at = "not a time";
    put(0, bad_time);
    // The text 'not a time' would sort above any digit and come first in the listing. '0000' sorts
    // below '2026', which puts the unreadable time after the row with the broken payload, the
    // order this case needs.
    exec("UPDATE quarnnode_contributions SET submitted_at = '0000' WHERE contribution_id = " + quoted(id(0)), "");
    same_contribution_pages("read failure after a decode failure");
    // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The cast keeps the value as
    // text, where a bare X'..' literal would be stored as a blob.
    exec("UPDATE quarnnode_contributions SET domain = CAST(X'C328' AS TEXT) WHERE contribution_id = " + quoted(id(1)),
         "");
    same_contribution_pages("invalid UTF-8");
  }
}

TEST_P(NodeListingJsonTest, VotePagesEqualTheRecordPages) {
  std::vector<VoteForm> forms;
  // Beside the usual object with rationale then score, there are swapped, missing and extra keys,
  // a rationale that is no string, and quotes and commas inside strings that a simple scan for
  // separators could trip over.
  for (const char* payload :
       {R"({"rationale":null,"score":1})", R"({"rationale":"why \"x\" \u00e9 \\","score":{"a":[1,2.50]}})",
        R"({"rationale":5,"score":2.50})", R"({"score":1})", R"({"rationale":null,"score":1,"x":2})",
        R"({"score":1,"rationale":null})", R"({"rationale":null,"score":[1,2,3]})", R"([1])",
        R"({"rationale":null})", R"({ "rationale" : "a,b" , "score" : -0 })", R"({"rationale":"\"","score":"x,y"})",
        R"({"rationale":{"a":1},"score":1})", R"({"rationale":null,"score":1e3})",
        // Compact texts of the put's shape: copied as they stand, but for the negative zero.
        R"({"rationale":null,"score":-0})", R"({"rationale":null,"score":-0.0})",
        "{\"rationale\":\"plain \xC3\xA9 text\",\"score\":-1.5E+3}", R"({"rationale":"","score":0})"}) {
    VoteForm f;
    f.payload = payload;
    forms.push_back(f);
  }
  VoteForm linked;
  linked.contribution = true;
  // The quote makes the optional subject column go through escaping too.
  linked.subject = "sub\"ject";
  forms.push_back(linked);
  // The second instant lies one microsecond before 1970, so its count from the epoch is negative
  // while its fraction still reads .999999.
  for (const char* at : {"2026-01-02T03:04:05.100000Z", "1969-12-31T23:59:59.999999Z"}) {
    VoteForm f;
    f.at = at;
    forms.push_back(f);
  }
  if (sqlite()) {
    VoteForm f;
    f.at = "2026-01-02T03:04:05.25+00:00";
    forms.push_back(f);
  }
  for (std::size_t i = 0; i < forms.size(); ++i) put(static_cast<int>(i), forms[i]);
  same_vote_pages("all forms");
}

TEST_P(NodeListingJsonTest, BrokenVoteRowsFailAsTheRecordListingFails) {
  // Each score breaks JSON number syntax or is absent: cut off, a leading zero, a point without
  // digits, nothing at all, and an exponent without digits. PostgreSQL accepts these rows because
  // the payload stands in a text column beside an empty jsonb.
  std::vector<std::string> payloads = {R"({"rationale":null,"score":)", R"({"rationale":"a","score":01})",
                                       R"({"rationale":"a","score":1.})", R"({"rationale":"a","score":})",
                                       R"({"rationale":"a","score":1e})"};
  // PostgreSQL text holds UTF-8 alone; a SQLite column can hold any bytes.
  if (sqlite()) payloads.push_back("{\"rationale\":\"\xC3(\",\"score\":1}");
  for (const std::string& payload : payloads) {
    clear();
    VoteForm bad;
    bad.payload = payload;
    put(1, bad);
    // A readable vote at the same instant, so the broken row has a neighbour to be paged with.
    put(2, VoteForm{});
    EXPECT_FALSE(list_votes_json(backend_, VotesFilter{}, std::nullopt, 10)) << payload;
    same_vote_pages(payload);
  }
}

// ---- rows the SQLite listing writes straight from the statement, beside those it does not ----

// One stored contribution with every text column chosen.
struct ContributionRowForm {
  // Names the form in failure output, since many forms run through one comparison.
  std::string label;
  std::string type = "proposal";
  std::string domain = "medicine";
  std::string language = "en";
  std::string kind = "proposal";
  std::string author = "author";
  std::string payload = R"({"n":1})";
  std::optional<std::string> witness;
  std::string at = "2026-01-02T03:04:05.000000Z";
  std::string signature = "c2lnbmF0dXJl";
};

// One stored vote with every text column chosen.
struct VoteRowForm {
  std::string label;
  std::string voter = "voter";
  std::string domain = "d";
  std::string language = "l";
  std::string payload = R"({"rationale":null,"score":1})";
  std::string at = "2026-01-02T03:04:05.000000Z";
  std::string signature = "c2ln";
  bool contribution = false;
  std::optional<std::string> subject;
};

// Adds puts in which each text column the listings show can be chosen, so a single column can be
// varied while the others keep plain ASCII defaults.
class NodePlainRowsTest : public NodeListingJsonTest {
 protected:
  void put_row(int i, const ContributionRowForm& f) {
    // Both statements open with these six columns. They part at the payload, which PostgreSQL
    // takes as an empty jsonb followed by the real text.
    const std::string values = quoted(id(i)) + ", " + quoted(f.type) + ", " + quoted(f.domain) + ", " +
                               quoted(f.language) + ", " + quoted(f.kind) + ", " + quoted(f.author) + ", ";
    exec("INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
         "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, "
         "dizoziz_row_hash) VALUES (" + values + quoted(f.payload) + ", " + (f.witness ? quoted(*f.witness) : "NULL") +
             ", " + quoted(f.at) + ", " + quoted(f.signature) + ", 'a', 1, 'h')",
         "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
         "author_id, payload, payload_text, witness_set, submitted_at, signature, signing_key_id, "
         "signature_verified, dizoziz_row_hash) VALUES (" + values + "'{}', " + quoted(f.payload) + ", " +
             (f.witness ? quoted(*f.witness) : "'null'") + ", " + quoted(f.at) + ", " + quoted(f.signature) +
             ", 'a', TRUE, 'h')");
  }

  void put_row(int i, const VoteRowForm& f) {
    // Stored first for the same reason as in the base fixture: the vote's reference needs its
    // target.
    if (f.contribution) put_row(1000 + i, ContributionRowForm{});
    const std::string contribution = f.contribution ? quoted(id(1000 + i)) : "NULL";
    const std::string subject = f.subject ? quoted(*f.subject) : "NULL";
    // The five leading values common to both statements; the subject comes last in each.
    const std::string values = quoted(id(i)) + ", " + contribution + ", " + quoted(f.voter) + ", " +
                               quoted(f.domain) + ", " + quoted(f.language) + ", ";
    exec("INSERT INTO quarnnode_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
         "signature, signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (" + values +
             quoted(f.payload) + ", " + quoted(f.at) + ", " + quoted(f.signature) + ", 'v', 1, 'h', " + subject + ")",
         "INSERT INTO quarnnode.votes (vote_id, contribution_id, voter_id, domain, language, payload, payload_text, "
         "cast_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (" + values +
             "'{}', " + quoted(f.payload) + ", " + quoted(f.at) + ", " + quoted(f.signature) + ", 'v', TRUE, 'h', " +
             subject + ")");
  }
};

// Texts of every length class the row writer copies (below 4, 4-7, 8-16, 17-32, longer) and
// every byte a JSON string escapes or that is not ASCII, at the start, the middle and the end.
std::vector<std::string> text_table() {
  // The lengths sit on both sides of the class edges: 7 and 8, 16 and 17, 32 and 33. The last text
  // holds 0x7F, the highest ASCII byte, which JSON does not require to be escaped.
  std::vector<std::string> texts = {"", "a", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef",
                                    "0123456789abcdefg", std::string(31, 'x'), std::string(32, 'y'),
                                    std::string(33, 'z'), std::string(100, 'w'), std::string(20000, 'v'), "~\x7F~"};
  for (const std::string special : {"\"", "\\", "\x01", "\x1F", "\t", "\xC3\xA9", "\xE2\x80\xA8"}) {
    texts.push_back(special);
    texts.push_back(special + "abcdefgh");
    // Eight plain bytes come first, so the special one opens the second group of eight.
    texts.push_back("abcdefgh" + special + "ijklmnop");
    // Fifteen plain bytes come first. A one-byte special is then the 16th byte, while a two-byte
    // character lies across the 16-byte edge.
    texts.push_back("abcdefghijklmno" + special);
    texts.push_back("ab" + special);
  }
  // The table holds 50 texts: 15 plain ones and five placements for each of seven specials.
  return texts;
}

TEST_P(NodePlainRowsTest, ContributionRowsOfEveryFormEqualTheRecordPages) {
  std::vector<ContributionRowForm> forms;
  int n = 0;
  for (const std::string& t : text_table()) {
    for (int column = 0; column < 5; ++column) {
      ContributionRowForm f;
      f.label = "text " + std::to_string(column) + ": " + t.substr(0, 20);
      // Pointers to the members let the column number choose which one gets the text, so each form
      // differs from the default in one column.
      std::string* member[] = {&f.domain, &f.language, &f.kind, &f.author, &f.signature};
      *member[column] = t;
      if (f.kind == "consent_record") continue;
      forms.push_back(f);
    }
  }
  // These contribution types stand beside the default proposal, each with plain values elsewhere.
  for (const char* type : {"deferral_request", "deferral_response", "wa_candidacy", "expertise_attestation",
                           "moderation_event", "reconsideration_request"}) {
    ContributionRowForm f;
    f.type = type;
    forms.push_back(f);
  }
  // The payloads run from scalars and empty containers to a string of 100000 bytes. They include
  // negative zeros, unsorted keys and escapes, where copying the stored text and writing it anew
  // could give different bytes.
  for (const std::string& payload : std::vector<std::string>
       {R"({})", R"([])", R"(null)", R"(0)", R"("")", R"({"a":[1,2.50,-0.0,1e3,true,false,null,{"b":"c"}]})",
        R"({"b":1,"a":2})", R"({ "a":1 })", R"({"a":-0})", R"({"a":"\u00e9"})", "{\"a\":\"\xC3\xA9\"}",
        "{\"a\":\"\xE2\x80\xA8\"}", R"({"a":"x\ny"})", "{\"a\":\"" + std::string(100000, 'p') + "\"}"}) {
    ContributionRowForm f;
    f.payload = payload;
    forms.push_back(f);
  }
  ContributionRowForm witnessed;
  witnessed.witness = kWitnessSet;
  forms.push_back(witnessed);
  // Times of the put's form on one date and on others, in every fraction form, in an order that
  // makes the listing move between dates.
  for (const char* at : {"2026-01-02T00:00:00.000000Z", "2026-01-02T23:59:59.999999Z", "2026-01-02T12:30:45.120000Z",
                         "2026-01-02T09:08:07.000100Z", "2024-02-29T10:00:00.000000Z", "1970-01-01T00:00:00.000001Z",
                         "2026-01-03T00:00:00.500000Z", "9999-12-31T23:59:59.999999Z",
                         // Every digit of the time of day at the top of its range, after rows of the same date.
                         "2026-01-03T19:59:09.909090Z", "2026-01-03T20:50:50.090909Z", "2026-01-03T23:09:59.000009Z"}) {
    // The dates include a leap day, the first microsecond after the epoch and the last one of the
    // year 9999.
    ContributionRowForm f;
    f.at = at;
    forms.push_back(f);
  }
  // Numbered in list order, so forms that share the default instant are ordered by their place in
  // the list.
  for (const ContributionRowForm& f : forms) put_row(n++, f);
  same_contribution_pages("every form");
  // A limit far above the number of stored rows must still be accepted.
  auto page = list_contributions_json(backend_, ContributionsFilter{}, std::nullopt, 10000);
  ASSERT_TRUE(page);
}

// A row the listing cannot take, after and before rows it writes straight: the same failure as
// the record listing's.
TEST_P(NodePlainRowsTest, BrokenContributionRowsBesidePlainRowsFailAsTheRecordListing) {
  std::vector<ContributionRowForm> broken;
  // Cut off, a number with a leading zero, no text at all, and a stray byte after a complete
  // object; the last shows that the whole text is checked, not just its first value.
  for (const char* payload : {R"({"a":)", R"({"a":01})", "", R"({"a":1}x)"}) {
    ContributionRowForm f;
    f.label = std::string("payload ") + payload;
    f.payload = payload;
    broken.push_back(f);
  }
  // These times can be stored only where the column is text; a timestamptz would refuse or
  // normalise them on insert.
  if (sqlite()) {
    // The list mixes impossible times, wrong marks, wrong lengths, a 30 February and other
    // spellings of an instant. It doesn't say which are readable: the page walk accepts success as
    // well as failure, provided both listings give the same one.
    for (const char* at : {"2026-01-02T24:00:00.000000Z", "2026-01-02T23:60:00.000000Z", "2026-01-02T23:59:60.000000Z",
                           "2026-01-02T2a:00:00.000000Z", "2026-01-02T03:04:05.00000aZ", "2026-01-02T03:04:05.000000",
                           "2026-01-02T03:04:05.0000000Z", "2026-02-30T03:04:05.000000Z", "0999-01-02T03:04:05.000000Z",
                           "not a time", "", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z",
                           "2026-01-02 03:04:05.000000Z", "2026-01-02T03:04:05.000000+00:00",
                           "2026-01-02t03:04:05.000000Z", "2026-01-02T03:04:05.000000z",
                           "2026-01-02T03:04:05,000000Z",
                           // Each byte of the time of day just outside its range (below '0', past
                           // '9' or past the highest digit there, a mark changed, a byte that is
                           // not ASCII), on the date of the rows beside it, most below the row
                           // listed before it, so that its date is the one last accepted.
                           "2026-01-02T03:60:00.000000Z", "2026-01-02T03:04:60.000000Z", "2026-01-02T03:04:05.00000:Z",
                           "2026-01-02T30:00:00.000000Z", "2026-01-02T/3:04:05.000000Z", "2026-01-02T0::04:05.000000Z",
                           "2026-01-02T03;04:05.000000Z", "2026-01-02T03:/4:05.000000Z", "2026-01-02T03:0:4:05.00000Z",
                           "2026-01-02T03:04-05.000000Z", "2026-01-02T03:04:6/.000000Z", "2026-01-02T03:04:05/000000Z",
                           "2026-01-02T03:04:05.:00000Z", "2026-01-02T03:04:05.00000/Z", "2026-01-02T03:04:05.000000Y",
                           "2026-01-02T03:04:05.000000[", "2026-01-02T\xB0" "3:04:05.000000Z",
                           "2026-01-02T03:04:05.00000\xB0Z", "2026-01-02T03:04:05.000000\xDA",
                           "2026-01-02T03:04:05.\xC3\xA9" "0000Z"}) {
      ContributionRowForm f;
      f.label = std::string("time ") + at;
      f.at = at;
      broken.push_back(f);
    }
    ContributionRowForm invalid;
    invalid.label = "invalid UTF-8 payload";
    invalid.payload = "{\"a\":\"\xC3(\"}";
    broken.push_back(invalid);
  }
  for (const ContributionRowForm& bad : broken) {
    clear();
    ContributionRowForm later, earlier;
    // With the bad row at its default 03:04:05, the newest-first order is 05:00, the bad row, then
    // 01:00. A readable row thus stands on each side. A form with a broken time takes the place
    // its text sorts to.
    later.at = "2026-01-02T05:00:00.000000Z";
    earlier.at = "2026-01-02T01:00:00.000000Z";
    put_row(1, later);
    put_row(2, bad);
    put_row(3, earlier);
    same_contribution_pages(bad.label);
  }
  if (sqlite()) {
    // Values of other storage classes in text columns.
    for (const char* column : {"contribution_id", "domain", "language", "subject_kind", "author_id", "payload",
                               "witness_set", "submitted_at", "signature"}) {
      // A blob holding one byte, a text that is not valid UTF-8, and NULL: values whose storage
      // class or bytes differ from what the column normally holds.
      for (const char* value : {"X'41'", "CAST(X'C328' AS TEXT)", "NULL"}) {
        // NULL is tried just for the witness set, the one column of this list that the put itself
        // may leave NULL.
        if (std::string(value) == "NULL" && std::string(column) != "witness_set") continue;
        clear();
        put_row(1, ContributionRowForm{});
        // The second row is the one changed below; the first stays plain beside it.
        put_row(2, ContributionRowForm{});
        // Switching off CHECK constraints lets the update store values the table would otherwise
        // refuse. The ids are equal in length and the row is found by its old id, even when the id
        // is the column being changed.
        exec(std::string("PRAGMA ignore_check_constraints = 1; UPDATE quarnnode_contributions SET ") + column + " = " +
                 value + " WHERE contribution_id = " + quoted(id(2)),
             "");
        same_contribution_pages(std::string(column) + " = " + value);
      }
    }
  }
}

// Pages whose text outgrows the room made for it at the start, with rows written straight from the
// statement between rows written by the view writers (a witness set, an escaped text), in runs of
// each: the page grows as it is written, and every row stands where the record page has it.
TEST_P(NodePlainRowsTest, PagesOutgrowingTheirFirstRoomEqualTheRecordPages) {
  int n = 0;
  for (int i = 0; i < 120; ++i) {
    ContributionRowForm f;
    // The minute is 00 for the first 60 rows and 11 for the rest: i = 59 gives 03:00:59 and i = 60
    // gives 03:11:00. The times stay distinct and rising, so no two rows tie.
    f.at = "2026-01-02T03:" + std::string(i / 60 < 1 ? "0" : "1") + std::to_string(i / 60) + ":" +
           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".000000Z";
    // Long texts in runs, so that some pages outgrow their room on a row written straight and others
    // on rows appended from the view writers.
    if (i % 7 < 3) f.author = std::string(900 + 37 * (i % 5), static_cast<char>('a' + i % 26));
    if (i % 11 == 4) f.witness = kWitnessSet;
    // Two neighbouring rows in every 13 get a long text that ends in a non-ASCII character and a
    // quote, which makes a run of two rows needing more than a plain copy.
    if (i % 13 == 6 || i % 13 == 7) f.domain = std::string(1200, 'd') + "\xC3\xA9\"";
    // Adds a payload of about 3 KB now and then, so the size of a page cannot be foretold from the
    // row count.
    if (i % 17 == 9) f.payload = "{\"a\":\"" + std::string(3000, 'p') + "\",\"b\":[1,2]}";
    put_row(n++, f);
  }
  same_contribution_pages("outgrown contribution pages");
  // The 120 rows leave one over at limit 7 (17 * 7 = 119), divide evenly at 40, and are fewer than
  // 1000. That covers a short last page, a full last page and a single page.
  for (std::int64_t limit : {7, 40, 1000}) {
    same_pages([&](const std::optional<ListCursor>& c,
                   std::int64_t l) { return list_contributions(backend_, ContributionsFilter{}, c, l); },
               [&](const std::optional<ListCursor>& c,
                   std::int64_t l) { return list_contributions_json(backend_, ContributionsFilter{}, c, l); },
               limit, "outgrown contribution pages, limit " + std::to_string(limit));
  }
  // Empties both tables before the vote half. The counter is not reset, so vote ids go on from
  // 120.
  clear();
  for (int i = 0; i < 120; ++i) {
    VoteRowForm f;
    // Built as for the contributions, one hour later: the minute is 00 and then 11, and the order
    // still follows i.
    f.at = "2026-01-02T04:" + std::string(i / 60 < 1 ? "0" : "1") + std::to_string(i / 60) + ":" +
           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".000000Z";
    if (i % 7 < 3) f.voter = std::string(900 + 37 * (i % 5), static_cast<char>('a' + i % 26));
    if (i % 13 == 6 || i % 13 == 7) f.domain = std::string(1200, 'd') + "\xC3\xA9\"";
    // The swapped keys make this payload differ from the usual rationale-then-score text, giving
    // the votes a second kind of row among the plain ones.
    if (i % 17 == 9) f.payload = R"({"score":1,"rationale":null})";
    put_row(n++, f);
  }
  same_vote_pages("outgrown vote pages");
  for (std::int64_t limit : {7, 40, 1000}) {
    same_pages([&](const std::optional<ListCursor>& c,
                   std::int64_t l) { return list_votes(backend_, VotesFilter{}, c, l); },
               [&](const std::optional<ListCursor>& c,
                   std::int64_t l) { return list_votes_json(backend_, VotesFilter{}, c, l); },
               limit, "outgrown vote pages, limit " + std::to_string(limit));
  }
}

TEST_P(NodePlainRowsTest, VoteRowsOfEveryFormEqualTheRecordPages) {
  std::vector<VoteRowForm> forms;
  for (const std::string& t : text_table()) {
    for (int column = 0; column < 5; ++column) {
      VoteRowForm f;
      // The fifth slot is null because the subject is optional and so has another type; the branch
      // below sets it separately.
      std::string* member[] = {&f.voter, &f.domain, &f.language, &f.signature, nullptr};
      if (member[column]) {
        *member[column] = t;
      } else {
        f.subject = t;
      }
      forms.push_back(f);
    }
  }
  // Two link states and three subjects give six rows. An empty subject is a value and must not be
  // confused with a missing one.
  for (bool linked : {false, true}) {
    for (const std::optional<std::string>& subject : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                      std::optional<std::string>{"dosage"}}) {
      VoteRowForm f;
      f.contribution = linked;
      f.subject = subject;
      forms.push_back(f);
    }
  }
  // Varies the number spellings, puts arrays and strings in place of the score, swaps the keys,
  // and adds a rationale of 50000 bytes.
  for (const std::string& payload : std::vector<std::string>
       {R"({"rationale":null,"score":0})", R"({"rationale":"","score":-1})", R"({"rationale":"why","score":1.5e-3})",
        R"({"rationale":"a\"b","score":1})", "{\"rationale\":\"\xC3\xA9\",\"score\":1}",
        R"({"rationale":null,"score":-0})", R"({"rationale":null,"score":1.0})", R"({"rationale":null,"score":[1]})",
        R"({"rationale":null,"score":"x"})", R"({"score":1,"rationale":null})",
        "{\"rationale\":\"" + std::string(50000, 'r') + "\",\"score\":2}"}) {
    VoteRowForm f;
    f.payload = payload;
    forms.push_back(f);
  }
  // Three times share a date and one is three days later, so the date changes within the listing.
  for (const char* at : {"2026-01-02T00:00:00.000000Z", "2026-01-02T23:59:59.999999Z", "2026-01-02T12:30:45.120000Z",
                         "2026-01-05T09:08:07.000100Z"}) {
    VoteRowForm f;
    f.at = at;
    forms.push_back(f);
  }
  for (std::size_t i = 0; i < forms.size(); ++i) put_row(static_cast<int>(i), forms[i]);
  same_vote_pages("every form");
}

TEST_P(NodePlainRowsTest, BrokenVoteRowsBesidePlainRowsFailAsTheRecordListing) {
  std::vector<VoteRowForm> broken;
  // A missing score, a score with a leading zero, and a lone opening bracket that is not even an
  // object.
  for (const char* payload : {R"({"rationale":null,"score":})", R"({"rationale":null,"score":01})", R"([)"}) {
    VoteRowForm f;
    f.label = std::string("payload ") + payload;
    f.payload = payload;
    broken.push_back(f);
  }
  if (sqlite()) {
    // An hour of 24, a second of 60, a letter among the fraction digits, and a text with no time
    // in it.
    for (const char* at : {"2026-01-02T24:00:00.000000Z", "2026-01-02T23:59:60.000000Z", "2026-01-02T03:04:05.00000aZ",
                           "garbage"}) {
      VoteRowForm f;
      f.label = std::string("time ") + at;
      f.at = at;
      broken.push_back(f);
    }
    VoteRowForm invalid;
    invalid.label = "invalid UTF-8 rationale";
    // Here the bad byte stands inside a rationale whose object is otherwise well formed, so the
    // failure comes from the encoding alone.
    invalid.payload = "{\"rationale\":\"\xC3(\",\"score\":1}";
    broken.push_back(invalid);
  }
  for (const VoteRowForm& bad : broken) {
    clear();
    VoteRowForm later, earlier;
    later.at = "2026-01-02T05:00:00.000000Z";
    earlier.at = "2026-01-02T01:00:00.000000Z";
    // The ids rise while the times fall, from 05:00 through the bad row's default 03:04:05 to
    // 01:00, so the bad vote normally sits between two readable ones.
    put_row(1, later);
    put_row(2, bad);
    put_row(3, earlier);
    same_vote_pages(bad.label);
  }
  if (sqlite()) {
    for (const char* column : {"vote_id", "contribution_id", "voter_id", "domain", "language", "payload", "cast_at",
                               "signature", "subject"}) {
      for (const char* value : {"X'41'", "CAST(X'C328' AS TEXT)", "NULL"}) {
        // The contribution and the subject are the two columns the vote put may leave NULL, so
        // NULL is tried just there.
        if (std::string(value) == "NULL" && std::string(column) != "contribution_id" &&
            std::string(column) != "subject") {
          continue;
        }
        clear();
        put_row(1, VoteRowForm{});
        put_row(2, VoteRowForm{});
        // With foreign keys off, the contribution id can be overwritten with a value that matches
        // no contribution; enforcement would reject the update before the listings could be
        // compared.
        exec(std::string("PRAGMA foreign_keys = 0; UPDATE quarnnode_votes SET ") + column + " = " + value +
                 " WHERE vote_id = " + quoted(id(2)),
             "");
        same_vote_pages(std::string(column) + " = " + value);
      }
    }
  }
}

// A derived fixture needs an instantiation of its own, as the base fixture's does not reach it.
// The generator uses the backend name as the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Backends, NodePlainRowsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Runs the base fixture's tests on the same two backends; a backend added to one list has to be
// added to the other as well.
INSTANTIATE_TEST_SUITE_P(Backends, NodeListingJsonTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarn::quarnnode

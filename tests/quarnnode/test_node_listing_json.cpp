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

namespace quarn::quarnnode {
namespace {

std::string id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

constexpr const char* kWitnessSet =
    R"({"witnesses":[{"witness_id":"w1","jurisdiction":"EU","operator":"op","software_stack":"s",)"
    R"("cell_expertise":0.8,"signature":{"ed25519":"sig","ml_dsa_65":null,"signed_at":"2026-01-02T03:04:05.123456789Z"}}],)"
    R"("diversity_proof":{"jurisdictions":["EU"],"operators_distinct":1,"software_stacks_distinct":1,)"
    R"("cell_expertise_floor_met":true}})";

// One stored contribution: its payload text (PostgreSQL keeps it beside a jsonb of `{}`), witness
// set text or none, and instant (SQLite's stored text; PostgreSQL takes it as timestamptz).
struct ContributionForm {
  std::string payload = R"({"n":1})";
  std::optional<std::string> witness;
  std::string at = "2026-01-02T03:04:05.000000Z";
  std::string domain = "medicine";
};

// One stored vote: payload text, instant, optional contribution and subject.
struct VoteForm {
  std::string payload = R"({"rationale":null,"score":1})";
  std::string at = "2026-01-02T03:04:05.000000Z";
  bool contribution = false;
  std::optional<std::string> subject;
};

class NodeListingJsonTest : public testing::BackendTest {
 protected:
  void clear() { exec("DELETE FROM quarnnode_votes; DELETE FROM quarnnode_contributions;",
                      "DELETE FROM quarnnode.votes; DELETE FROM quarnnode.contributions;"); }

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
    for (int n = 0; n < 50; ++n) {
      auto old_page = records(cursor, limit);
      auto new_page = fast(cursor, limit);
      ASSERT_EQ(static_cast<bool>(old_page), static_cast<bool>(new_page)) << label;
      if (!old_page) {
        EXPECT_EQ(old_page.error().kind(), new_page.error().kind()) << label;
        EXPECT_EQ(old_page.error().display(), new_page.error().display()) << label;
        return;
      }
      EXPECT_EQ(json::encode(*old_page), new_page->text) << label;
      EXPECT_EQ(old_page->next_cursor.has_value(), new_page->next_cursor.has_value()) << label;
      if (!old_page->next_cursor) return;
      EXPECT_EQ(json::encode(*old_page->next_cursor), json::encode(*new_page->next_cursor)) << label;
      cursor = old_page->next_cursor;
    }
  }

  void same_contribution_pages(const std::string& label) {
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
  escaped.domain = "do\"main\\ \x01 \xC3\xA9 \xE2\x80\xA8";
  forms.push_back(escaped);
  // Equal instants page by id; the instants' stored forms differ on SQLite.
  for (const char* at : {"2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05.123000Z", "2026-01-02T03:04:05.123456Z",
                         "1999-12-31T23:59:59.999999Z"}) {
    ContributionForm f;
    f.at = at;
    forms.push_back(f);
  }
  if (sqlite()) {
    for (const char* at : {"2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05", "2026-01-02T03:04:05.5Z"}) {
      ContributionForm f;
      f.at = at;
      forms.push_back(f);
    }
  }
  for (std::size_t i = 0; i < forms.size(); ++i) put(static_cast<int>(i), forms[i]);
  same_contribution_pages("all forms");
  auto page = list_contributions_json(backend_, ContributionsFilter{}, std::nullopt, 100);
  ASSERT_TRUE(page);
  EXPECT_NE(page->text.find(R"("witness_set":{"witnesses":[{"witness_id":"w1")"), std::string::npos);
}

// A row the listing cannot take fails the page with the record listing's failure, also when a
// readable row comes first.
TEST_P(NodeListingJsonTest, BrokenContributionRowsFailAsTheRecordListingFails) {
  ContributionForm bad_json;
  bad_json.payload = R"({"a":)";
  ContributionForm bad_witness;
  bad_witness.witness = R"({"witnesses":[]})";
  for (const auto& [label, form] : std::vector<std::pair<std::string, ContributionForm>>{
           {"payload", bad_json}, {"witness", bad_witness}}) {
    clear();
    put(1, form);
    ContributionForm later;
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
    exec("UPDATE quarnnode_contributions SET submitted_at = '0000' WHERE contribution_id = " + quoted(id(0)), "");
    same_contribution_pages("read failure after a decode failure");
    exec("UPDATE quarnnode_contributions SET domain = CAST(X'C328' AS TEXT) WHERE contribution_id = " + quoted(id(1)),
         "");
    same_contribution_pages("invalid UTF-8");
  }
}

TEST_P(NodeListingJsonTest, VotePagesEqualTheRecordPages) {
  std::vector<VoteForm> forms;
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
  linked.subject = "sub\"ject";
  forms.push_back(linked);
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
    put(2, VoteForm{});
    EXPECT_FALSE(list_votes_json(backend_, VotesFilter{}, std::nullopt, 10)) << payload;
    same_vote_pages(payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeListingJsonTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarn::quarnnode

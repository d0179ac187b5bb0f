// Key trust through the directory on both backends: the texts of the refusals, the granter and
// revoker checks, stored times that cannot be read, and the SQLite scan of keys trusted by a key.
#include <gtest/gtest.h>

#include "../directory_test_support.hpp"
#include "federation/directory/key_trust/key_trust.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;
using testing::TestKeys;
using testing::self_signed;

// Every test starts with three stored keys, "ka", "kb" and "kc", and no trust between them. Trust
// is then granted, revoked and listed through `dir()`, while states the directory would not write
// itself, such as unreadable times, are put into the columns with `sql`.
class KeyTrust : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or fatal failure inside the base `SetUp` only returns from that function, so control
    // comes back here. Without this test the loop would use a directory that may not have been
    // opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // All three records share one key pair and differ only in their id, which is enough because
    // trust refers to keys by id.
    for (const char* id : {"ka", "kb", "kc"}) ASSERT_TRUE(dir().put_public_key(self_signed(id, keys_, false)));
  }

  // The relationship is left at its default, which the refusal texts below treat as Direct. Such a
  // grant must carry no `trust_domains`.
  static TrustGrant direct(std::string key, std::string by) {
    TrustGrant g;
    g.key = std::move(key);
    g.trusted_by = std::move(by);
    g.trust_type = TrustType::Partnered;
    return g;
  }

  std::string keys_table() const { return is_sqlite() ? "federation_keys" : "quarnvorn.federation_keys"; }
  // On PostgreSQL the `replica` role switches off ordinary triggers and foreign key checks for the
  // session, so the statement can alter stored rows directly. SQLite gets the bare statement.
  void sql(const std::string& statement) {
    exec(statement, "SET session_replication_role = replica; " + statement);
  }

  TestKeys keys_ = TestKeys::make();
};
QUARN_BOTH_BACKENDS(KeyTrust);

// When both ids are empty the message names `grant.key`, so that field is checked first. All
// refusals share one error kind, and only the text tells them apart.
TEST_P(KeyTrust, GrantRefusalTexts) {
  // The domains are passed as an optional so that an absent list and an empty one can both be
  // tried; a Registry grant refuses the two alike.
  auto registry = [](std::optional<std::vector<std::string>> d) {
    TrustGrant g = direct("ka", "kb");
    g.trust_relationship = TrustRelationship::Registry;
    g.trust_domains = std::move(d);
    return g;
  };
  // For a Direct grant the mere presence of a list counts: even one without entries is refused.
  TrustGrant direct_list = direct("ka", "kb");
  direct_list.trust_domains = std::vector<std::string>{};
  const std::pair<TrustGrant, std::string> cases[] = {
      {direct("", "kb"), "grant.key must be non-empty"},
      {direct("ka", ""), "grant.trusted_by must be non-empty"},
      {direct("", ""), "grant.key must be non-empty"},
      {direct("ka", "ka"), "grant.trusted_by must differ from grant.key (no self-trust); got ka"},
      {registry(std::nullopt), "Registry-relationship grants require a non-empty trust_domains list"},
      {registry(std::vector<std::string>{}), "Registry-relationship grants require a non-empty trust_domains list"},
      {direct_list, "Direct-relationship grants must have trust_domains=None"},
      {direct("ka", "nobody"), "trusted_by nobody is not a registered federation key"},
      {direct("nobody", "kb"), "federation_keys row nobody does not exist \xE2\x80\x94 call put_public_key first"},
  };
  for (const auto& [g, text] : cases) {
    auto r = dir().grant_trust(g);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument") << text;
    EXPECT_EQ(r.error().display(), "invalid argument: " + text);
  }
  // The lookup itself succeeds and finds no trust, so no refused grant has written to "ka".
  auto none = dir().lookup_trust("ka");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The row of "kb" still exists but its validity ended in 2001. The refusal uses the same words as
// for an unknown key, so the message does not reveal which of the two applies.
TEST_P(KeyTrust, GranterMustBeInForce) {
  sql("UPDATE " + keys_table() + " SET valid_until = '2001-01-01T00:00:00Z' WHERE key_id = 'kb'");
  auto r = dir().grant_trust(direct("ka", "kb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: trusted_by kb is not a registered federation key");
  // The same grant from "kc" goes through, which shows that the granter was the only obstacle.
  ASSERT_TRUE(dir().grant_trust(direct("ka", "kc")));
  auto row = dir().lookup_trust("ka");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->trusted_by, "kc");
}

TEST_P(KeyTrust, RevokeChecksAndEffect) {
  const std::pair<std::pair<const char*, const char*>, const char*> refusals[] = {
      {{"", ""}, "key must be non-empty"},
      {{"ka", ""}, "revoked_by must be non-empty"},
      {{"ka", "nobody"}, "revoked_by nobody is not a registered federation key"},
  };
  for (const auto& [args, text] : refusals) {
    auto r = dir().revoke_trust(args.first, args.second);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
    EXPECT_EQ(r.error().display(), std::string("invalid argument: ") + text);
  }
  TrustGrant g = direct("ka", "kb");
  // The expiry is set far ahead so that the revocation has to bring it forward. A revoked grant
  // keeps its row and is ended by its expiry time.
  g.expires_at = testing::ts("2999-01-01T00:00:00Z");
  ASSERT_TRUE(dir().grant_trust(g));
  // The time is taken before the call and again afterwards, because the revocation stamps its own
  // clock reading, which must lie between the two.
  const Timestamp before = testing::now_utc();
  // "kb" granted this trust and "kc" revokes it: the revoker must be a registered key but need not
  // be the granter.
  ASSERT_TRUE(dir().revoke_trust("ka", "kc"));
  auto row = dir().lookup_trust("ka");
  ASSERT_TRUE(row && *row && (*row)->expires_at);
  EXPECT_GE(*(*row)->expires_at, before);
  EXPECT_LE(*(*row)->expires_at, testing::now_utc());
  const Timestamp revoked_at = *(*row)->expires_at;
  // Revoking again succeeds but must not move the expiry, so the moment of the first revocation is
  // preserved.
  ASSERT_TRUE(dir().revoke_trust("ka", "kc"));
  EXPECT_EQ(*(*dir().lookup_trust("ka"))->expires_at, revoked_at);
  ASSERT_TRUE(dir().revoke_trust("kb", "kc"));  // never granted
  EXPECT_FALSE(*dir().lookup_trust("kb"));
}

TEST_P(KeyTrust, SqliteStoredTimesAreInstantsAndUnreadableOnesFail) {
  if (!is_sqlite()) GTEST_SKIP() << "stored time texts are a SQLite matter";
  ASSERT_TRUE(dir().grant_trust(direct("ka", "kb")));
  ASSERT_TRUE(dir().grant_trust(direct("kc", "kb")));
  // The blank-separated column default reads as UTC; a future instant written with an offset that
  // sorts before "now" as text is still in force.
  sql("UPDATE federation_keys SET trusted_at = '2026-01-02 03:04:05', expires_at = '2999-01-01T01:00:00+01:00' "
      "WHERE key_id = 'ka'");
  // "kc" keeps the time of its grant a moment ago while "ka" was set back to 2026-01-02, so the
  // expected order is newest first.
  auto listed = dir().list_trusted_keys(TrustFilter{});
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "kc");
  EXPECT_EQ((*listed)[1].trusted_at, testing::ts("2026-01-02T03:04:05Z"));
  // An expiry that cannot be read fails the listing and the revocation; it never reads as expired.
  sql("UPDATE federation_keys SET expires_at = 'soon' WHERE key_id = 'ka'");
  // Both settings must fail. Leaving the unreadable row out in one of them would hide the damage
  // from the caller.
  for (bool include_expired : {false, true}) {
    TrustFilter f;
    f.include_expired = include_expired;
    auto r = dir().list_trusted_keys(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "federation_backend");
  }
  auto revoked = dir().revoke_trust("ka", "kc");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), "federation_backend");
  auto looked = dir().lookup_trust("ka");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().kind(), "federation_backend");
  // The expiry is cleared first so that the trust type is the only thing left to object to. Stored
  // words are matched by case, so the capitalised 'Partnered' counts as unknown.
  sql("UPDATE federation_keys SET expires_at = NULL, trust_type = 'Partnered' WHERE key_id = 'ka'");
  auto bad_word = dir().lookup_trust("ka");
  ASSERT_FALSE(bad_word);
  EXPECT_NE(bad_word.error().display().find("lookup_trust: "), std::string::npos);
  EXPECT_NE(bad_word.error().display().find("unknown trust_type: Partnered"), std::string::npos);
}

// The scan returns rows much as they are stored, unlike `lookup_trust`. A key that has granted
// nothing yields an empty list, not an error.
TEST_P(KeyTrust, ScanOfKeysTrustedByAKey) {
  if (!is_sqlite()) GTEST_SKIP() << "the scan serves the SQLite backfill only";
  auto empty = scan_v020_trust_rows(*sqlite_, "kb");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  sql("UPDATE federation_keys SET trusted_by = 'kb', trust_type = 'odd', trust_relationship = 'registry', "
      "trust_domains = '[\"d\"]', trusted_at = '2026-01-02 03:04:05', expires_at = '2030-01-01T00:00:00.5+02:00' "
      "WHERE key_id = 'kc';"
      "UPDATE federation_keys SET trusted_by = 'kb', trust_domains = '', trusted_at = '2026-01-02T03:04:05+00:00' "
      "WHERE key_id = 'ka';");
  auto rows = scan_v020_trust_rows(*sqlite_, "kb");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key_id, "kc");  // the blank sorts before "T" as text
  // The unknown word 'odd' passes through unchanged here, while `lookup_trust` fails on a word it
  // does not know.
  EXPECT_EQ((*rows)[0].trust_type, "odd");
  EXPECT_EQ((*rows)[0].trust_domains, std::vector<std::string>{"d"});
  EXPECT_EQ((*rows)[0].trusted_at, testing::ts("2026-01-02T03:04:05Z"));
  // Half a second past midnight at +02:00 lies two hours earlier in UTC, which is 22:00:00.5 on
  // the last day of 2029. The fraction has to survive the conversion.
  EXPECT_EQ((*rows)[0].expires_at, testing::ts("2029-12-31T22:00:00.5Z"));
  EXPECT_EQ((*rows)[1].key_id, "ka");
  EXPECT_FALSE((*rows)[1].trust_domains);
  EXPECT_EQ((*rows)[1].pubkey_ed25519_base64, keys_.ed_pub());
  // The statements build on one another: the second clears the domains spoiled by the first, so
  // that the time is what fails next.
  const std::pair<const char*, const char*> broken[] = {
      {"UPDATE federation_keys SET trust_domains = '[1]' WHERE key_id = 'ka'", "trust_domains decode: "},
      {"UPDATE federation_keys SET trust_domains = NULL, trusted_at = 'never' WHERE key_id = 'ka'",
       "datetime parse: "},
  };
  // The row of "kc" stays readable throughout, yet the scan fails as a whole and does not return
  // the good row alone.
  for (const auto& [statement, prefix] : broken) {
    sql(statement);
    auto r = scan_v020_trust_rows(*sqlite_, "kb");
    ASSERT_FALSE(r) << statement;
    EXPECT_EQ(r.error().token(), "audit_backend");
    EXPECT_NE(r.error().display().find(prefix), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace quarn::federation

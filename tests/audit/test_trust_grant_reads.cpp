// The trust-grant reads and the audit row decoders on both backends.
#include "audit/reads.hpp"
#include "audit/rows.hpp"
#include "audit/store.hpp"
#include "backend_fixture.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {
namespace {

// Runs the grant lookups and the audit row decoders against real SQLite and PostgreSQL tables
// filled by hand. Each grant is known by one small number n: it ends the grant id, where adding it
// to 100000000000 keeps the last UUID group at twelve digits, and it is also the chain event id.
// The fixture's grant inserts a row and its lookup returns only those last groups, in result
// order, so an expected list states both which rows match and how they sort. Each test writes its
// rows before reading. The decoder test inserts one audit entry through SQL and reads it back
// through the decoder of the backend in use.
std::string gid(int n) { return fmt::fill("00000000-0000-4000-8000-{}", 100000000000 + n); }

class TrustGrantReadsTest : public AuditBackendTest {
 protected:
  // One projection row; times are RFC 3339 texts or "" for NULL.
  void grant(int n, const std::string& granter, const std::string& purpose, const std::string& scope,
             const std::string& granted, const std::string& expires, bool revoked, const std::string& tenant = "t") {
    // Texts are quoted here and NULL is not, because the value list below is pasted into the SQL
    // as it stands.
    const auto t = [&](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    // The revocation time and the revoker are set together or are both NULL. The stored hash is a
    // single zero byte in each dialect's own literal form, which the lookups in these tests
    // accept.
    const std::string values =
        fmt::fill("('{}', 'k', '{}', '{}', '{}', {}, {}, {}, {}, {}, {}, '{}')", gid(n), granter, purpose, scope,
                  t(granted), t(expires), revoked ? t("2026-01-01T00:00:00.000000Z") : "NULL", revoked ? "'x'" : "NULL",
                  n, sqlite() ? "X'00'" : "'\\x00'", tenant);
    const std::string insert =
        "INSERT INTO {}federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
        "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) VALUES ";
    exec("PRAGMA foreign_keys = OFF; " + fmt::fill(insert, "") + values + "; PRAGMA foreign_keys = ON;",
         "BEGIN; SET LOCAL session_replication_role = replica; " + fmt::fill(insert, "quarnvorn.") + values +
             "; COMMIT;");
  }

  std::vector<std::string> lookup(const std::string& scope, TrustPurpose p = TrustPurpose::Technical,
                                  bool revoked = false, bool expired = false) {
    auto r = lookup_trust_grants(backend_, "k", p, scope, revoked, expired);
    // This has to be EXPECT: a fatal ASSERT returns without a value and does not compile in a
    // function that returns a list. The guard below keeps a failed result from being read.
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> ids;
    if (r)
      for (const auto& row : *r) ids.push_back(uuid_text(row.grant_id).substr(24));
    return ids;
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, TrustGrantReadsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(TrustGrantReadsTest, LookupFiltersScopesRevocationsExpiryAndOrders) {
  // Each row differs from the first in what it tests: 2 has the wildcard scope, 3 is revoked, 4
  // has expired, 5 expires far ahead, 6 has another purpose, 7 a longer scope and 8 another
  // tenant. The granted times do not follow the numbers, so insertion order cannot pass for the
  // expected order.
  grant(1, "a", "technical", "a", "2026-01-01T00:00:01.000000Z", "", false);
  grant(2, "b", "technical", "*", "2026-01-01T00:00:02.000000Z", "", false);
  grant(3, "c", "technical", "a", "2026-01-01T00:00:04.000000Z", "", true);
  grant(4, "d", "technical", "a", "2026-01-01T00:00:05.000000Z", "2020-01-01T00:00:00.000000Z", false);
  grant(5, "e", "technical", "a", "2026-01-01T00:00:03.000000Z", "2999-01-01T00:00:00.000000Z", false);
  grant(6, "f", "deferral", "a", "2026-01-01T00:00:06.000000Z", "", false);
  grant(7, "g", "technical", "ab", "2026-01-01T00:00:07.000000Z", "", false);
  grant(8, "h", "technical", "a", "2026-01-01T00:00:01.000000Z", "", false, "other tenant");
  auto id = [](int n) { return gid(n).substr(24); };
  struct Case {
    std::string scope;
    TrustPurpose purpose;
    bool revoked, expired;
    std::vector<std::string> want;
  } cases[] = {
      {"a", TrustPurpose::Technical, false, false, {id(5), id(2), id(1), id(8)}},
      {"a", TrustPurpose::Technical, true, false, {id(3), id(5), id(2), id(1), id(8)}},
      {"a", TrustPurpose::Technical, false, true, {id(4), id(5), id(2), id(1), id(8)}},
      {"*", TrustPurpose::Technical, false, false, {id(2)}},
      {"A", TrustPurpose::Technical, false, false, {id(2)}},
      {"ab", TrustPurpose::Technical, false, false, {id(7), id(2)}},
      {"a", TrustPurpose::Deferral, false, false, {id(6)}},
      {"a", TrustPurpose::Service, false, false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.scope, c.purpose, c.revoked, c.expired), c.want) << c.scope;
  auto none = lookup_trust_grants(backend_, "nobody", TrustPurpose::Technical, "a", false, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The explicit length keeps the zero byte inside the string. Such a key is refused as an invalid
  // argument on both backends instead of being looked up.
  auto nul = lookup_trust_grants(backend_, std::string("k\0x", 3), TrustPurpose::Technical, "a", false, false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().token(), "audit_invalid_argument");

  auto one = get_trust_grant(backend_, *parse_uuid(gid(5)));
  // There are two layers to test: the outer one says that the read worked, the inner one that a
  // grant was found.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->granter_key, "e");
  EXPECT_EQ((*one)->purpose, TrustPurpose::Technical);
  EXPECT_EQ((*one)->chain_event_id, 5);
  EXPECT_EQ((*one)->tenant_id, "t");
  EXPECT_EQ((*one)->expires_at, utc_time(2999, 1, 1));
  // An id that no row has is a successful read with an empty inner value, not an error.
  EXPECT_FALSE(*get_trust_grant(backend_, *parse_uuid(gid(99))));
  if (sqlite()) {
    // Expiry compares instants, not texts: a later instant in SQLite's own form sorts before the
    // RFC 3339 "now" as text, an earlier one with an offset sorts after it.
    grant(20, "p", "service", "s", "2026-01-01T00:00:00.000000Z", "2026-01-01 18:00:00", false);
    grant(21, "q", "service", "s", "2026-01-01T00:00:00.000000Z", "2026-01-01T13:00:00+05:00", false);
    // The store is called directly because this form takes the current time as an argument, here
    // noon UTC. Row 20 ends at 18:00 and is live, while row 21 ends at 13:00+05:00, which is 08:00
    // UTC and already past.
    auto live = Store<engine::SqliteDialect>(*backend_.sqlite)
                    .lookup_trust_grants("k", TrustPurpose::Service, "s", false, false, utc_time(2026, 1, 1, 12));
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(uuid_text(live->front().grant_id), gid(20));
    auto found = grant_id_for_chain_event(*backend_.sqlite->connection(), "t", 5);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, gid(5));
    // An event number identifies a grant only together with its tenant: event 5 exists, but under
    // tenant t.
    EXPECT_FALSE(*grant_id_for_chain_event(*backend_.sqlite->connection(), "other tenant", 5));
    // A stored id that is no UUID ends the lookup.
    exec("UPDATE federation_trust_grants SET grant_id = 'nope' WHERE chain_event_id = 7", "");
    // Scope "ab" matches row 7 and the wildcard row 2. The undecodable id in row 7 fails the whole
    // lookup, so the caller does not get a shortened list.
    auto bad = lookup_trust_grants(backend_, "k", TrustPurpose::Technical, "ab", false, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "backend: decode grant_id: invalid length: found 4");
  }
}

TEST_P(TrustGrantReadsTest, AuditRowsDecode) {
  const std::string cols =
      "(entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
      "entry_hash, recorded_at, signature, signing_key_id, dizoziz_row_hash)";
  // The SQLite payload has spaces around it and both rows use an upper-case id, so the checks
  // below can tell stored text from normalised values.
  exec("INSERT INTO quarnvorn_audit_log " + cols +
           " VALUES ('0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0', 1, 't', 'a', 'system_event', 'trace', 'tr', "
           "' {\"b\":1.50,\"a\":[null]} ', zeroblob(32), X'01', '2026-01-02T03:04:05.123456Z', 's', 'k', 'h')",
       "INSERT INTO quarnvorn.audit_log " + cols +
           " VALUES ('0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0', 1, 't', 'a', 'system_event', 'trace', 'tr', "
           "'{\"b\":1.50,\"a\":[null]}', decode(repeat('00', 32), 'hex'), '\\x01', '2026-01-02T03:04:05.123456Z', "
           "'s', 'k', 'h')");
  const std::string select = std::string("SELECT ") + kAuditEntryColumns + " FROM ";
  // It starts as an error so that one variable can serve both branches. If neither assigned it,
  // the assertion after them would fail with "unread".
  Result<AuditEntry, AuditError> e = fail(AuditError::internal("unread"));
  if (sqlite()) {
    auto lease = backend_.sqlite->lock();
    auto stmt = lease->prepare(select + "quarnvorn_audit_log");
    // The step must come before decoding, since it moves the statement onto its first row. The
    // lease stays in scope until the row has been decoded.
    ASSERT_TRUE(stmt && *stmt->step());
    e = sqlite_row_to_audit_entry(*stmt);
  } else {
    auto c = backend_.postgres->checkout_with_retry();
    auto row = (*c)->query_one(select + "quarnvorn.audit_log");
    ASSERT_TRUE(row);
    e = pg_row_to_audit_entry(*row);
  }
  ASSERT_TRUE(e) << e.error().display();
  // SQLite hands the id back as the text that was stored, while PostgreSQL's answer is in lower
  // case.
  EXPECT_EQ(e->entry_id, sqlite() ? "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" : "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // The payload is parsed and not kept as text: keys come out sorted and spaces are gone, yet the
  // number keeps its trailing zero as 1.50.
  EXPECT_EQ(json::to_text(e->payload), R"({"a":[null],"b":1.50})");
  EXPECT_EQ(e->prev_hash.bytes, std::vector<std::uint8_t>(32, 0));
  // The decoder passes on a one-byte hash as it finds it, so a caller that needs 32 bytes has to
  // check the width itself.
  EXPECT_EQ(e->entry_hash.bytes, std::vector<std::uint8_t>{1});
  // 1767323045 is the start of 2026 (1767225600) plus one day and 3:04:05, and the six fraction
  // digits become 123456000 nanoseconds.
  EXPECT_EQ(e->recorded_at, (json::Timestamp{1767323045, 123456000}));
}

}  // namespace
}  // namespace quarn::audit

// The audit store on PostgreSQL: statements, step names, binders and row decoders. Each call checks
// out one pooled client, once (a walk keeps its client for all its batches).
//
// An ordinary entry is appended by one statement in its own implicit transaction: it locks the
// tenant's tail row (FOR UPDATE), inserts the row only if it continues that tail, and answers the
// tail it saw, from which the chain rules name the refusal. A trust-grant entry, an entry built
// for the tail and any entry while the Merkle hook is on take an explicit transaction instead,
// because the keys are checked, the grant row written, the entry made from the tail or its leaf
// and head written before the commit. That transaction first takes the tenant's chain lock
// (transaction-scoped, advisory), so appends of the tenant that take it queue and each reads the
// tail the one before it committed; the tail row is still read FOR UPDATE against the
// one-statement appends, which do not take it.
// Races the locks do not settle (two first entries of the one-statement form, or an append whose
// tail moved while it waited for the row) end in the unique key on (tenant_id, sequence_number):
// audit_conflict.
#include <string>

#include "audit/bodies.hpp"
#include "audit/errors.hpp"
#include "audit/rows.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::audit {
namespace {

namespace pg = store::pg;
using pg::PgError;

// Names the column in the message, for example "decode scope: " followed by the client's text. The
// grant and key-trust row readers use it, so a bad value can be traced to its column.
AuditError decode_failure(std::string_view column, const PgError& e) {
  return AuditError::backend(fmt::fill("decode {}: {}", column, e.display));
}

}  // namespace

// Holds no state: every member is static. Functions that take a Backend check out a client of
// their own, while those that take a Session run on the caller's client and so inside whatever
// transaction it has open. SQL errors become AuditErrors through the mapper given at checkout.
template <>
struct AuditSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<AuditError>;
  using Params = std::vector<pg::PgParam>;

  // If the tail is entry 41 with hash H, the row goes in only when $2 is 42 and $9 is H; for a
  // tenant without entries, only when $2 is 1. The outer SELECT gives exactly one row either way:
  // the tail as it was before the insert, NULL if there was none, and a count of 0 or 1. The casts
  // pin the type of each placeholder, several of which occur more than once.
  static constexpr std::string_view kSqlAppendAlone =
      "WITH tail AS (SELECT sequence_number, entry_hash FROM quarnvorn.audit_log WHERE tenant_id = $3::text "
      "ORDER BY sequence_number DESC LIMIT 1 FOR UPDATE), "
      "ins AS (INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
      "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
      "signature_verified, dizoziz_row_hash, payload_text) "
      "SELECT $1::uuid, $2::bigint, $3::text, $4::text, $5::text, $6::text, $7::text, $8::jsonb, $9::bytea, "
      "$10::bytea, $11::timestamptz, $12::text, $4::text, TRUE, $12::text, $13::text "
      "WHERE CASE WHEN EXISTS (SELECT 1 FROM tail) "
      "THEN EXISTS (SELECT 1 FROM tail WHERE sequence_number = $2::bigint - 1 AND entry_hash = $9::bytea) "
      "ELSE $2::bigint = 1 END RETURNING 1) "
      "SELECT (SELECT sequence_number FROM tail) AS tail_seq, (SELECT entry_hash FROM tail) AS tail_hash, "
      "(SELECT count(*) FROM ins) AS inserted";
  // The tenant's chain lock; its key space (7101) is the audit chain's, beside the Merkle log's 7102.
  static constexpr std::string_view kSqlChainLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 7101))";
  // FOR UPDATE locks the row it finds, so for a tenant without entries it locks nothing. In that
  // case appends are held apart by the chain lock or, failing that, by the unique key.
  static constexpr std::string_view kSqlLockedTail =
      "SELECT sequence_number, entry_hash FROM quarnvorn.audit_log WHERE tenant_id = $1 "
      "ORDER BY sequence_number DESC LIMIT 1 FOR UPDATE";
  // Thirteen values fill sixteen columns: $4 serves both actor_id and signing_key_id, $12 both
  // signature and dizoziz_row_hash, and signature_verified is the constant TRUE. The numbering
  // must stay in step with entry_row and with the one-statement append.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
      "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
      "dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $4, TRUE, $12, $13)";
  // The inner MIN is NULL when the key has no revocation, so the row still comes back. An unknown
  // key gives no row at all, which is how the two cases are told apart.
  static constexpr std::string_view kSqlKeyWindow =
      "SELECT k.valid_from, k.valid_until, (SELECT MIN(r.effective_at) FROM quarnvorn.federation_revocations r "
      "WHERE r.revoked_key_id = k.key_id) AS revoked_from FROM quarnvorn.federation_keys k WHERE k.key_id = $1";
  // One row exists for each grantee, granter, purpose and scope, so issuing again overwrites it.
  // The revocation columns are taken from the new values too: a fresh grant after a revocation
  // sets them back to NULL. The grant_id is not in the SET list, so an updated row keeps the id it
  // had.
  static constexpr std::string_view kSqlUpsertGrant =
      "INSERT INTO quarnvorn.federation_trust_grants (grantee_key, granter_key, purpose, scope, granted_at, "
      "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
      "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = EXCLUDED.granted_at, "
      "expires_at = EXCLUDED.expires_at, chain_event_id = EXCLUDED.chain_event_id, "
      "chain_event_hash = EXCLUDED.chain_event_hash, tenant_id = EXCLUDED.tenant_id, "
      "revoked_at = EXCLUDED.revoked_at, revoked_by = EXCLUDED.revoked_by RETURNING grant_id";
  // The tenant's entries up to the tail that have no leaf yet, oldest first.
  static inline const std::string kSqlUnleaved = fmt::fill(
      "SELECT {} FROM quarnvorn.audit_log AS a WHERE a.tenant_id = $1 AND a.sequence_number <= $2 AND NOT EXISTS "
      "(SELECT 1 FROM quarnvorn.merkle_leaves AS l WHERE l.tenant_id = $1 AND l.chain_event_id = a.sequence_number) "
      "ORDER BY a.sequence_number ASC",
      kPgAuditEntryColumns);
  // The same read as kSqlLockedTail without the row lock. Another append may move the tail right
  // after it, so the answer is a hint and not a reservation.
  static constexpr std::string_view kSqlTail =
      "SELECT sequence_number, entry_hash FROM quarnvorn.audit_log WHERE tenant_id = $1 "
      "ORDER BY sequence_number DESC LIMIT 1";
  // Begins at the column list, so whoever builds the listing must put SELECT in front.
  static inline const std::string kListHead = std::string(kPgAuditEntryColumns) + " FROM quarnvorn.audit_log";
  // An aggregate without GROUP BY gives one row even for a tenant without entries, and COALESCE
  // turns its NULL into 0. walk_tail relies on that when it demands a row.
  static constexpr std::string_view kSqlWalkTail =
      "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM quarnvorn.audit_log WHERE tenant_id = $1";
  // Each entry with the hash of its Merkle leaf, NULL when it has none.
  static inline const std::string kSqlScan = fmt::fill(
      "SELECT {}, (SELECT l.leaf_hash FROM quarnvorn.merkle_leaves AS l WHERE l.tenant_id = $1 "
      "AND l.chain_event_id = audit_log.sequence_number) AS leaf_hash "
      "FROM quarnvorn.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN $2 AND $3 "
      "ORDER BY sequence_number ASC LIMIT $4",
      kPgAuditEntryColumns);
  // EXISTS answers one row for any tenant, true as soon as a single leaf is stored, without
  // counting the leaves.
  static constexpr std::string_view kSqlHasLog =
      "SELECT EXISTS (SELECT 1 FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS kept";
  // Bytewise order whatever the database's collation, as on SQLite.
  static constexpr std::string_view kSqlTenants =
      "SELECT tenant_id FROM quarnvorn.audit_log GROUP BY tenant_id ORDER BY tenant_id COLLATE \"C\" ASC";
  // Ties on the sequence number go to the bytewise-smaller tenant id, as on SQLite.
  static constexpr std::string_view kSqlLocate =
      "SELECT tenant_id, sequence_number FROM quarnvorn.audit_log WHERE subject_id = $1 "
      "ORDER BY sequence_number ASC, tenant_id COLLATE \"C\" ASC LIMIT 1";
  // BETWEEN includes both ends, so $2 = 5 lists entries 1 to 5, from the first entry upwards; $2 =
  // 0 lists nothing.
  static constexpr std::string_view kSqlLineage =
      "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn.audit_log "
      "WHERE tenant_id = $1 AND sequence_number BETWEEN 1 AND $2 ORDER BY sequence_number ASC";
  // Ends in a space because the WHERE fragments below are appended to it directly; without the
  // space the table name and the keyword would run together.
  static constexpr std::string_view kSqlGrantColumns =
      "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
      "chain_event_id, chain_event_hash, tenant_id FROM quarnvorn.federation_trust_grants ";
  static constexpr std::string_view kSqlGetGrant = "WHERE grant_id = $1";
  // Apart from the wildcard the scope must match exactly: asking for "billing" finds grants for
  // "billing" and for "*", but not one for "billing/eu". The brackets keep the OR from escaping
  // the conditions that are appended after it.
  static constexpr std::string_view kSqlLookup =
      "WHERE grantee_key = $1 AND purpose = $2 AND (scope = $3 OR scope = '*')";
  static constexpr std::string_view kSqlLookupLive = " AND revoked_at IS NULL";
  // The comparison is strict, so a grant whose expiry equals the current time already counts as
  // expired. A NULL expiry means the grant does not run out, and needs its own test because NULL >
  // NOW() is not true.
  static constexpr std::string_view kSqlLookupUnexpired = " AND (expires_at IS NULL OR expires_at > NOW())";
  // The grant_id settles ties between grants of the same instant, which keeps the order the same
  // from one query to the next.
  static constexpr std::string_view kSqlLookupOrder = " ORDER BY granted_at DESC, grant_id";
  // Rows without a trust_relationship are left out, which lets read_v020_row read that column as a
  // plain text. Expired rows are not filtered here. Ordering by time and then bytewise by key
  // gives a rerun the same sequence.
  static constexpr std::string_view kSqlV020Scan =
      "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, expires_at "
      "FROM quarnvorn.federation_keys WHERE trusted_by = $1 AND trust_relationship IS NOT NULL "
      "ORDER BY trusted_at ASC, key_id COLLATE \"C\" ASC";
  // Here chain_event_id holds the entry's sequence number, so it identifies an entry only together
  // with the tenant.
  static constexpr std::string_view kSqlLeafIndex =
      "SELECT leaf_index FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2";
  static constexpr std::string_view kSqlLeafBytes =
      "SELECT canonical_bytes FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2";

  // The step names do double duty: they appear in error texts, and append_failure compares some of
  // them to choose the kind of error. A step run under another name would be mapped differently.
  static constexpr std::string_view kOpBegin = "begin tx";
  static constexpr std::string_view kOpCommit = "commit";
  static constexpr std::string_view kOpChainLock = "record_entry chain lock";
  static constexpr std::string_view kOpTail = "record_entry tail read";
  static constexpr std::string_view kOpInsert = "record_entry insert";
  static constexpr std::string_view kOpKey = "record_entry key read";
  static constexpr std::string_view kOpUpsertGrant = "UPSERT federation_trust_grants";
  static constexpr std::string_view kOpLeafRepair = "record_entry leaf repair";
  static constexpr std::string_view kOpTailProbe = "next_chain_position tail probe";
  static constexpr std::string_view kOpList = "list_entries";

  static constexpr std::string_view kLogTarget = kPostgresAuditTarget;

  // ---- the append ----

  // The append's failures: the grant row's write refused is the projection's failure
  // (audit_trust_grant), BEGIN and COMMIT are the backend's with the client's whole text, and every
  // other step is mapped by its cause (a unique violation is a conflict, a CHECK an invalid argument).
  static AuditError append_failure(const pg::PgFailure& f) {
    // Tested before the cause is looked at, so a CHECK violation raised by the grant row is
    // reported as a trust-grant failure and not as an invalid argument.
    if (f.op == kOpUpsertGrant) return AuditError::trust_grant(f.message());
    if (f.op == kOpBegin || f.op == kOpCommit) return AuditError::backend(f.message());
    return map_pg_audit_error(f.cause, f.op);
  }

  // Installs append_failure as the session's mapper. The probes, listings and walks check out with
  // other mappers, so an append must start from a session opened here to get the errors described
  // above.
  static Result<Session, AuditError> open_chain(Backend& b) { return Session::checkout(b, &append_failure); }

  // Any return before the commit rolls back.
  template <class F>
  static Result<ChainOutcome, AuditError> chain_transaction(Session& session, F&& fn) {
    // The two names passed here are the ones append_failure recognises, which is how BEGIN and
    // COMMIT failures are kept apart from those of the steps between them.
    return session.transaction(kOpBegin, kOpCommit, std::forward<F>(fn));
  }

  // Column names are parameters because the locked read and the one-statement append label the
  // same two values differently.
  static Result<ChainTail, AuditError> decode_tail(const pg::PgRow& row, const char* seq_column,
                                                   const char* hash_column) {
    // Read as an optional because the one-statement append always returns a row, with NULL here
    // when the tenant has no entries.
    auto seq = row.opt_i64(seq_column);
    if (!seq) return fail(AuditError::backend("decode prev seq: " + seq.error().display));
    auto hash = row.get<std::optional<pg::Bytes>>(hash_column);
    if (!hash) return fail(AuditError::backend("decode prev hash: " + hash.error().display));
    // A NULL sequence number means there is no tail, which is the empty ChainTail and not an
    // error. The caller then treats the entry as the tenant's first.
    if (!*seq) return ChainTail{};
    return ChainTail(std::pair{**seq, hash->value_or(pg::Bytes{})});
  }

  // The chain lock and the tail read in one flight: the read runs once the lock is held.
  static Result<ChainTail, AuditError> lock_tail(Session& s, const std::string& tenant_id) {
    // Both statements take the tenant as their single parameter, so one array serves them both.
    const pg::PgParam tenant[] = {pg::text(tenant_id)};
    const pg::PgPipelineStatement opening[] = {{kSqlChainLock, tenant}, {kSqlLockedTail, tenant}};
    auto opened = s.pipeline(opening, [](std::size_t failed, const PgError&) -> std::string_view {
      // The index tells which statement of the pipeline failed: 0 is the lock, 1 the tail read.
      // Reordering the statements would attach the wrong step name to an error.
      return failed == 0 ? kOpChainLock : kOpTail;
    });
    if (!opened) return fail(std::move(opened.error()));
    // Result 0 belongs to the lock call and holds nothing of use; the tail is in result 1.
    const pg::PgRows& tail_rows = (*opened)[1];
    // LIMIT 1 rules out a second row, so this guards the assumption behind reading row 0 below.
    // The pipeline hands back raw rows, so the count has to be checked here.
    if (tail_rows.size() > 1) return fail(s.failure(kOpTail, PgError::row_count()));
    if (tail_rows.empty()) return ChainTail{};
    return decode_tail(tail_rows[0], "sequence_number", "entry_hash");
  }

  // The thirteen values of both inserts, in placeholder order.
  struct EntryRow {
    std::vector<pg::PgParam> params;
  };

  // Builds the values before any statement is sent, so an entry_id that does not parse fails here
  // without touching the database. The push order is the placeholder order: the first push is $1
  // and the last $13.
  static Result<EntryRow, AuditError> entry_row(const PreparedAppend& a) {
    auto id = parse_entry_id(a.entry.entry_id);
    if (!id) return fail(std::move(id.error()));
    const AuditEntry& e = a.entry;
    pg::Uuid uuid;
    uuid.bytes = *id;
    EntryRow row;
    std::vector<pg::PgParam>& p = row.params;
    p.reserve(13);
    p.push_back(pg::uuid(uuid));
    p.push_back(pg::int8(e.sequence_number));
    p.push_back(pg::text(e.tenant_id));
    p.push_back(pg::text(e.actor_id));
    p.push_back(pg::text(e.action_type));
    p.push_back(pg::text(e.subject_kind));
    p.push_back(pg::text(e.subject_id));
    // The payload is stored twice. A jsonb column normalises its input, dropping whitespace and
    // the order of keys, so the exact text is kept beside it as the last parameter.
    p.push_back(pg::jsonb(a.payload_text));
    p.push_back(pg::bytea(e.prev_hash.bytes));
    p.push_back(pg::bytea(e.entry_hash.bytes));
    // Microseconds are the resolution of a PostgreSQL timestamptz, so the value goes in without
    // further rounding by the server.
    p.push_back(pg::timestamptz(e.recorded_at.to_sys_micros()));
    p.push_back(pg::text(e.signature));
    p.push_back(pg::text(a.payload_text));
    return row;
  }

  // The plain insert carries no tail condition of its own, so the entry must already continue the
  // tail read under the lock. If the sequence number is taken all the same, the unique key refuses
  // it and the mapper reports a conflict.
  static Result<void, AuditError> insert_entry(Session& s, const EntryRow& row) {
    if (auto ins = s.exec(kOpInsert, kSqlInsert, row.params); !ins) return fail(std::move(ins.error()));
    return {};
  }

  // An unknown key comes back as an empty optional, not as an error, and the caller decides what
  // that means. It runs on the caller's session, so within a transaction the key is read on the
  // same connection that writes the entry.
  static Result<std::optional<KeyWindow>, AuditError> read_key(Session& s, const std::string& key_id) {
    return s.one(
        kOpKey, kSqlKeyWindow,
        [](const pg::PgRow& row) -> Result<KeyWindow, AuditError> {
          // Gives the three columns the same message prefix, "record_entry key read: ", so a
          // decoding problem is recognisable as part of the append.
          const auto decode = [](const PgError& e) {
            return AuditError::backend(fmt::fill("{}: {}", kOpKey, e.display));
          };
          KeyWindow key;
          auto from = row.timestamp("valid_from");
          if (!from) return fail(decode(from.error()));
          key.valid_from = *from;
          auto until = row.opt_timestamp("valid_until");
          if (!until) return fail(decode(until.error()));
          key.valid_until = *until;
          // NULL when the key has no revocation; otherwise the earliest effective time of them
          // all, from which on the key counts as revoked.
          auto revoked = row.opt_timestamp("revoked_from");
          if (!revoked) return fail(decode(revoked.error()));
          key.earliest_revocation = *revoked;
          return key;
        },
        key_id);
  }

  // Answers the id of the row written (new, with the id the table gives it, or updated in place).
  static Result<std::string, AuditError> upsert_grant(Session& s, const PreparedAppend& a, const EntryRow&) {
    const AuditEntry& e = a.entry;
    // The grant is dereferenced without a test, so this may be called only for an append that
    // carries one.
    const TrustGrantPayload& p = a.grant->payload;
    // One time serves as granted_at and, when revoking, as revoked_at, so the projected row agrees
    // with the entry it came from instead of using the database clock.
    const pg::Timestamp recorded = e.recorded_at.to_sys_micros();
    // RETURNING gives a row for both the insert and the update branch, so a missing row is an
    // error here. The entry's actor is written as the granter, and as revoked_by when revoking;
    // its sequence number becomes chain_event_id, the link back to the chain.
    return s.required(
        kOpUpsertGrant, kSqlUpsertGrant,
        [](const pg::PgRow& row) -> Result<std::string, AuditError> {
          auto id = row.get<pg::Uuid>("grant_id");
          if (!id) return fail(AuditError::backend("decode grant_id: " + id.error().display));
          return uuid_text(id->bytes);
        },
        p.grantee_key, e.actor_id, trust_purpose_word(p.purpose), p.scope, pg::timestamptz(recorded),
        p.expires_at ? pg::timestamptz(p.expires_at->to_sys_micros()) : pg::null(),
        a.grant->revoking ? pg::timestamptz(recorded) : pg::null(),
        a.grant->revoking ? pg::text(e.actor_id) : pg::null(), e.sequence_number, pg::bytea(e.entry_hash.bytes),
        e.tenant_id);
  }

  // An entry that writes nothing beside its row is appended by kSqlAppendAlone.
  static constexpr bool kAppendsAloneInOneStatement = true;

  // The outcome of the one-statement append. When inserted is false nothing was written, and the
  // tail, as it stood before the attempt, is what explains why.
  struct Alone {
    ChainTail tail;
    bool inserted = false;
  };

  // A refused entry is still a successful call: the error path is for database and decoding
  // failures, so the caller must look at inserted. The row lock ends with the statement, because
  // no explicit transaction surrounds it.
  static Result<Alone, AuditError> append_alone(Session& s, const EntryRow& row) {
    return s.required(
        kOpInsert, kSqlAppendAlone,
        [](const pg::PgRow& r) -> Result<Alone, AuditError> {
          auto tail = decode_tail(r, "tail_seq", "tail_hash");
          if (!tail) return fail(std::move(tail.error()));
          auto inserted = r.i64("inserted");
          if (!inserted) return fail(AuditError::backend(fmt::fill("{}: {}", kOpInsert, inserted.error().display)));
          // At most one row can be inserted, so the count is 1 when the entry continued the tail
          // and 0 when the condition refused it.
          return Alone{std::move(*tail), *inserted == 1};
        },
        row.params);
  }

  static Result<AuditEntry, AuditError> decode_entry(const pg::PgRow& row) { return pg_row_to_audit_entry(row); }
  static merkle::MerkleStoreError log_failure(const pg::PgFailure& f) { return merkle::pg_log_failure(f); }

  // ---- the tail probe ----

  static Result<ChainTail, AuditError> tail_probe(Backend& b, std::string_view tenant_id) {
    // Uses the general audit mapper, since none of the append's special steps can occur in a read.
    auto session = Session::checkout(b, &pg_audit_failure);
    if (!session) return fail(std::move(session.error()));
    // A tenant without entries gives an empty optional.
    return session->one(
        kOpTailProbe, kSqlTail,
        [](const pg::PgRow& r) -> Result<std::pair<std::int64_t, std::vector<std::uint8_t>>, AuditError> {
          // A plain integer suffices, unlike in decode_tail: here an absent tail means no row, so
          // a row that exists has a number.
          auto seq = r.i64("sequence_number");
          if (!seq) return fail(AuditError::backend("decode prev seq: " + seq.error().display));
          auto hash = r.bytes("entry_hash");
          if (!hash) return fail(AuditError::backend("decode prev hash: " + hash.error().display));
          return std::pair{*seq, std::move(*hash)};
        },
        tenant_id);
  }

  // ---- the listing ----

  static constexpr std::string_view kNoCondition = "TRUE";

  // These overloads pick the SQL type from the C++ type of a condition's value, so a time is bound
  // as timestamptz and a number as bigint instead of as text.
  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static pg::PgParam value(std::int64_t n) { return pg::int8(n); }
  static pg::PgParam value(const Uuid16& id) {
    pg::Uuid uuid;
    uuid.bytes = id;
    return pg::uuid(uuid);
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  static Result<std::vector<AuditEntry>, AuditError> list_rows(Backend& b, const std::string& sql,
                                                               const Params& params) {
    auto session = Session::checkout(b, &pg_audit_failure);
    if (!session) return fail(std::move(session.error()));
    // The number of parameters must equal the highest placeholder in the statement, so the two
    // have to be built together.
    return session->all(kOpList, sql, pg_row_to_audit_entry, params);
  }

  // ---- the walk ----

  // A walk keeps one pooled client for all its statements.
  using WalkRows = Session;

  static Result<WalkRows, AuditError> open_walk(Backend& b) { return Session::checkout(b, &pg_audit_failure); }

  // Answers 0 for a tenant without entries, so the caller needs no separate case for an empty
  // chain.
  static Result<std::int64_t, AuditError> walk_tail(WalkRows& s, const std::string& tenant) {
    return s.required(
        "verify_chain tail probe", kSqlWalkTail,
        [](const pg::PgRow& row) -> Result<std::int64_t, AuditError> {
          auto tail = row.i64("tail");
          if (!tail) return fail(AuditError::backend("decode tail: " + tail.error().display));
          return *tail;
        },
        tenant);
  }

  // Tells a tenant that has a Merkle log from one that has none. A single entry's NULL leaf hash
  // cannot show which of the two it is.
  static Result<bool, AuditError> walk_has_log(WalkRows& s, const std::string& tenant) {
    return s.required(
        "verify_chain log probe", kSqlHasLog,
        [](const pg::PgRow& row) -> Result<bool, AuditError> {
          auto kept = row.get<bool>("kept");
          if (!kept) return fail(AuditError::backend("decode kept: " + kept.error().display));
          return *kept;
        },
        tenant);
  }

  // Decoded into the caller's buffers, which a walk reuses from batch to batch.
  static Result<void, AuditError> walk_batch(WalkRows& s, const std::string& tenant, std::int64_t lo, std::int64_t hi,
                                             std::int64_t limit, std::vector<AuditEntry>& out,
                                             std::vector<LeafHash>& leaves) {
    // Clearing keeps the allocated capacity, so later batches of the same size need no new
    // allocation for the two vectors. It also comes before the query, so a failed read does not
    // leave the previous batch looking like a result.
    out.clear();
    leaves.clear();
    // The range lo to hi includes both ends, and limit caps the batch. With lo 1, hi 1000 and
    // limit 500 the first 500 entries come back, and the caller has to go on from the last one.
    auto rows = s.rows("verify_chain scan", kSqlScan, tenant, lo, hi, limit);
    if (!rows) return fail(std::move(rows.error()));
    out.reserve(rows->size());
    leaves.reserve(rows->size());
    for (const pg::PgRow& r : *rows) {
      auto e = pg_row_to_audit_entry(r);
      if (!e) return fail(std::move(e.error()));
      // A NULL hash is kept as an empty optional, so an entry without a leaf stays in the batch.
      // Both values are decoded before either is stored, so out[i] and leaves[i] belong to the
      // same entry even if a row fails.
      auto leaf = r.get<std::optional<pg::Bytes>>("leaf_hash");
      if (!leaf) return fail(AuditError::backend("decode leaf_hash: " + leaf.error().display));
      out.push_back(std::move(*e));
      leaves.push_back(std::move(*leaf));
    }
    return {};
  }

  // ---- the tenants and the lineage (failures as plain texts) ----

  using TextSession = pg::PgSession<std::string>;

  static Result<std::vector<std::string>, std::string> list_tenants(Backend& b) {
    auto session = TextSession::checkout(b);
    if (!session) return fail(std::move(session.error()));
    // Column 0 is the only one the statement selects.
    return session->all("list tenants", kSqlTenants, [](const pg::PgRow& r) { return r.text(0); });
  }

  // The trace id is compared with subject_id across all tenants. If several entries carry it the
  // lowest sequence number wins, and if none does the answer is an empty optional.
  static Result<std::optional<std::pair<std::string, std::int64_t>>, std::string> locate_trace(
      Backend& b, std::string_view trace_id) {
    auto session = TextSession::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        "locate trace", kSqlLocate,
        [](const pg::PgRow& r) -> Result<std::pair<std::string, std::int64_t>, PgError> {
          auto tenant = r.text("tenant_id");
          if (!tenant) return fail(std::move(tenant.error()));
          auto seq = r.i64("sequence_number");
          if (!seq) return fail(std::move(seq.error()));
          return std::pair{std::move(*tenant), *seq};
        },
        trace_id);
  }

  // One step of the walk: an entry as the proof lists it.
  static Result<AuditChainProofEntry, PgError> read_lineage_entry(const pg::PgRow& r) {
    // The columns are decoded into locals and copied over after the last one succeeds, so a row
    // that fails part of the way yields its error alone.
    AuditChainProofEntry e;
    auto seq = r.i64("sequence_number");
    if (!seq) return fail(std::move(seq.error()));
    auto tenant = r.text("tenant_id");
    if (!tenant) return fail(std::move(tenant.error()));
    auto action = r.text("action_type");
    if (!action) return fail(std::move(action.error()));
    auto recorded = r.timestamp("recorded_at");
    if (!recorded) return fail(std::move(recorded.error()));
    auto entry_hash = r.bytes("entry_hash");
    if (!entry_hash) return fail(std::move(entry_hash.error()));
    auto prev_hash = r.bytes("prev_hash");
    if (!prev_hash) return fail(std::move(prev_hash.error()));
    e.sequence_number = *seq;
    e.tenant_id = std::move(*tenant);
    e.action_type = std::move(*action);
    e.timestamp = json::Timestamp::from_sys_micros(*recorded);
    // Hashes are bytes in the table and hexadecimal text in the proof, so a 32-byte hash becomes
    // 64 characters.
    e.row_hash = crypto::hex_encode(*entry_hash);
    // The first entry has no predecessor, so its prev_hash is left unset whatever the column
    // holds. From entry 2 on it can be compared with the row_hash of the entry before.
    if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
    return e;
  }

  // Reads the stretch from entry 1 up to and including seq in one query and holds it all in
  // memory, so the cost grows with the position of the entry. Nothing is verified here: the rows
  // are only listed.
  static Result<std::vector<AuditChainProofEntry>, std::string> lineage(Backend& b, const std::string& tenant,
                                                                        std::int64_t seq) {
    auto session = TextSession::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->all("walk chain", kSqlLineage, read_lineage_entry, tenant, seq);
  }

  // ---- the trust-grant projection ----

  static Result<TrustGrantRow, AuditError> read_grant(const pg::PgRow& r) {
    TrustGrantRow row;
    auto id = r.get<pg::Uuid>("grant_id");
    if (!id) return fail(decode_failure("grant_id", id.error()));
    row.grant_id = id->bytes;
// The second argument is pasted in as the name of the row method, so one macro covers texts,
// times, numbers and bytes. It returns from the enclosing function on failure, and the braces give
// each use its own v.
#define QUARN_READ(field, call, name)                     \
  {                                                       \
    auto v = r.call(name);                                \
    if (!v) return fail(decode_failure(name, v.error())); \
    row.field = std::move(*v);                            \
  }
    QUARN_READ(grantee_key, text, "grantee_key");
    QUARN_READ(granter_key, text, "granter_key");
    // Read outside the macro because the column is text while the field is an enum; it is
    // converted once the other columns have been read.
    std::string purpose;
    {
      auto v = r.text("purpose");
      if (!v) return fail(decode_failure("purpose", v.error()));
      purpose = std::move(*v);
    }
    QUARN_READ(scope, text, "scope");
    QUARN_READ(granted_at, timestamp, "granted_at");
    QUARN_READ(expires_at, opt_timestamp, "expires_at");
    QUARN_READ(revoked_at, opt_timestamp, "revoked_at");
    QUARN_READ(revoked_by, opt_text, "revoked_by");
    QUARN_READ(chain_event_id, i64, "chain_event_id");
    QUARN_READ(chain_event_hash, bytes, "chain_event_hash");
    QUARN_READ(tenant_id, text, "tenant_id");
#undef QUARN_READ
    // A word outside the known purposes fails the read of the row, so it is not passed off as some
    // other purpose.
    auto p = trust_purpose_from_word(purpose);
    if (!p) return fail(AuditError::backend("unknown purpose: " + purpose));
    row.purpose = *p;
    return row;
  }

  // An unknown id gives an empty optional. The id is bound as a UUID value, so no text comparison
  // or letter case is involved.
  static Result<std::optional<TrustGrantRow>, AuditError> get_grant(Backend& b, const Uuid16& grant_id) {
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    pg::Uuid id;
    id.bytes = grant_id;
    return session->one("get_trust_grant", std::string(kSqlGrantColumns).append(kSqlGetGrant), read_grant, id);
  }

  // Expiry is compared with the server's clock (NOW()), in the statement.
  static Result<std::vector<TrustGrantRow>, AuditError> lookup_grants(Backend& b, std::string_view grantee_key,
                                                                      TrustPurpose purpose, std::string_view scope,
                                                                      bool include_revoked, bool include_expired,
                                                                      UtcTime) {
    // The optional conditions contain no placeholders, so $1 to $3 stay the same for each
    // combination of flags. With both flags false, both conditions are added and only live grants
    // remain.
    std::string sql = std::string(kSqlGrantColumns).append(kSqlLookup);
    if (!include_revoked) sql.append(kSqlLookupLive);
    if (!include_expired) sql.append(kSqlLookupUnexpired);
    sql.append(kSqlLookupOrder);
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->all("lookup_trust_grant", sql, read_grant, grantee_key, trust_purpose_word(purpose), scope);
  }

  static Result<std::vector<TrustGrantRow>, AuditError> list_grants(Backend& b, const TrustGrantFilter& filter,
                                                                    UtcTime) {
    // Conditions and values are separate lists because some conditions bind nothing; their lengths
    // may differ, so a placeholder number must come from the values.
    std::vector<std::string> conditions;
    std::vector<std::string> values;
    // The value is pushed first, so the new size is its placeholder number, counted from 1. With a
    // grantee and a purpose set, the conditions become "grantee_key = $1" and "purpose = $2". The
    // filter's texts travel as parameters and are not written into the SQL.
    const auto bound = [&](std::string_view condition, std::string value) {
      values.push_back(std::move(value));
      conditions.push_back(fmt::fill(condition, values.size()));
    };
    if (filter.grantee_key) bound("grantee_key = ${}", *filter.grantee_key);
    if (filter.granter_key) bound("granter_key = ${}", *filter.granter_key);
    if (filter.purpose) bound("purpose = ${}", std::string(trust_purpose_word(*filter.purpose)));
    // A literal prefix: its own "%", "_" and "\" are escaped.
    if (filter.scope_prefix) bound("scope LIKE ${} ESCAPE '\\'", like_prefix_pattern(*filter.scope_prefix));
    // Added as plain text without a value, so these two do not use up a placeholder number.
    if (!filter.include_revoked) conditions.emplace_back("revoked_at IS NULL");
    if (!filter.include_expired) conditions.emplace_back("(expires_at IS NULL OR expires_at > NOW())");
    std::string sql = std::string(kSqlGrantColumns);
    // The first condition brings the WHERE and later ones an AND. With no filter fields set and
    // both include flags true there is no WHERE, and the statement lists every grant.
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + conditions[i];
    sql.append(kSqlLookupOrder);
    std::vector<pg::PgParam> params;
    params.reserve(values.size());
    for (const std::string& v : values) params.push_back(pg::text(v));
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->all("list_trust_grants", sql, read_grant, params);
  }

  static Result<federation::V020TrustRow, AuditError> read_v020_row(const pg::PgRow& r) {
    federation::V020TrustRow row;
// Defined afresh because the earlier macro was undefined after its reader; its return has to leave
// this function, with this function's row.
#define QUARN_READ(field, call, name)                     \
  {                                                       \
    auto v = r.call(name);                                \
    if (!v) return fail(decode_failure(name, v.error())); \
    row.field = std::move(*v);                            \
  }
    QUARN_READ(key_id, text, "key_id");
    QUARN_READ(pubkey_ed25519_base64, text, "pubkey_ed25519_base64");
    QUARN_READ(trust_type, text, "trust_type");
    QUARN_READ(trust_relationship, text, "trust_relationship");
    // NULL is allowed here and stays an empty optional. The type can be passed as a macro argument
    // because it has no comma outside brackets; one with a comma would be split in two.
    QUARN_READ(trust_domains, get<std::optional<std::vector<std::string>>>, "trust_domains");
#undef QUARN_READ
    // The times are read by hand because these fields hold json::Timestamp and need a conversion
    // that the macro does not make.
    auto trusted_at = r.timestamp("trusted_at");
    if (!trusted_at) return fail(decode_failure("trusted_at", trusted_at.error()));
    row.trusted_at = json::Timestamp::from_sys_micros(*trusted_at);
    auto expires_at = r.opt_timestamp("expires_at");
    if (!expires_at) return fail(decode_failure("expires_at", expires_at.error()));
    if (*expires_at) row.expires_at = json::Timestamp::from_sys_micros(**expires_at);
    return row;
  }

  // Matches trusted_by against the given public key, so rows vouched for by other identities are
  // not returned. No match gives an empty list, not an error.
  static Result<std::vector<federation::V020TrustRow>, AuditError> v020_trust_rows(Backend& b,
                                                                                   std::string_view local_pubkey) {
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->all("read_v020_trust_rows", kSqlV020Scan, read_v020_row, local_pubkey);
  }

  // ---- the leaves of entries ----

  static Result<std::optional<std::int64_t>, AuditError> leaf_index(Backend& b, std::string_view tenant_id,
                                                                    std::int64_t chain_event_id) {
    // An entry that has no leaf gives an empty optional, which the caller must tell apart from a
    // failed lookup.
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        "inclusion_proof leaf_index lookup", kSqlLeafIndex,
        [](const pg::PgRow& r) -> Result<std::int64_t, AuditError> {
          auto v = r.i64("leaf_index");
          if (!v) return fail(AuditError::backend("decode leaf_index: " + v.error().display));
          return *v;
        },
        tenant_id, chain_event_id);
  }

  static Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes(
      Backend& b, std::string_view tenant_id, std::int64_t chain_event_id) {
    // Returns the bytes as stored, without building them again from the entry, and an empty
    // optional when the entry has no leaf.
    auto session = Session::checkout(b);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        "leaf_canonical_bytes", kSqlLeafBytes,
        [](const pg::PgRow& r) -> Result<std::vector<std::uint8_t>, AuditError> {
          auto v = r.bytes("canonical_bytes");
          if (!v) return fail(AuditError::backend("decode canonical_bytes: " + v.error().display));
          return std::move(*v);
        },
        tenant_id, chain_event_id);
  }
};

// Compiles the members of Store for PostgreSQL into this file. It stands after the AuditSql
// specialization because a specialization must be declared before anything that would instantiate
// the template for the same type.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::audit

// The audit store on SQLite: statements, step names, binders and row decoders. The chain
// transaction holds the engine's connection from before "BEGIN IMMEDIATE" until after "COMMIT" or
// "ROLLBACK": the write lock is taken at once, so no writer, on this connection or another, comes
// between the tail read and the insert; the Merkle log's tables live in the same database, so the
// entry's leaf and head are written in the same transaction. Every read holds the connection's
// lease for its one statement; a walk takes it once per batch and checks the batch after giving
// it back.
//
// Stored times are text: the chain writes RFC 3339 with six fraction digits and "Z" (so text order
// is time order for its own rows), while trust-grant and key rows may also hold SQLite's own
// "date time" form or offsets, so their expiry tests and newest-first order are decided on parsed
// instants, never on the text.
#include <algorithm>
#include <string>

#include "audit/bodies.hpp"
#include "audit/errors.hpp"
#include "audit/rows.hpp"
#include "audit/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/transaction.hpp"
#include "util/fmt.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::audit {
namespace {

using store::SqliteError;
using store::SqliteRow;

// The twelve grant columns in their storage forms, before conversion.
struct RawGrant {
  std::string grant_id, grantee_key, granter_key, purpose, scope, granted_at;
  std::optional<std::string> expires_at, revoked_at, revoked_by;
  std::int64_t chain_event_id = 0;
  std::vector<std::uint8_t> chain_event_hash;
  std::string tenant_id;
};

// The listing's statement: the filter's conditions, their bound values, the newest-first order.
struct ListingStatement {
  std::string sql;
  std::vector<store::SqlValue> values;  // texts
};

}  // namespace

template <>
struct AuditSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<AuditError>;
  using Params = std::vector<store::SqlValue>;

  static constexpr std::string_view kSqlTail =
      "SELECT sequence_number, entry_hash FROM quarnvorn_audit_log WHERE tenant_id = ?1 "
      "ORDER BY sequence_number DESC LIMIT 1";
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
      "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
      "dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)";
  static constexpr std::string_view kSqlKeyWindow =
      "SELECT valid_from, valid_until FROM federation_keys WHERE key_id = ?1";
  static constexpr std::string_view kSqlKeyRevocations =
      "SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1";
  static constexpr std::string_view kSqlUpsertGrant =
      "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
      "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = excluded.granted_at, "
      "expires_at = excluded.expires_at, chain_event_id = excluded.chain_event_id, "
      "chain_event_hash = excluded.chain_event_hash, tenant_id = excluded.tenant_id, "
      "revoked_at = excluded.revoked_at, revoked_by = excluded.revoked_by RETURNING grant_id";
  // The tenant's entries up to the tail that have no leaf yet, oldest first.
  static inline const std::string kSqlUnleaved = fmt::fill(
      "SELECT {} FROM quarnvorn_audit_log AS a WHERE a.tenant_id = ?1 AND a.sequence_number <= ?2 AND NOT EXISTS "
      "(SELECT 1 FROM merkle_leaves AS l WHERE l.tenant_id = ?1 AND l.chain_event_id = a.sequence_number) "
      "ORDER BY a.sequence_number ASC",
      kAuditEntryColumns);
  static inline const std::string kListHead = std::string(kAuditEntryColumns) + " FROM quarnvorn_audit_log";
  static inline const std::string kSqlWalkTail =
      "SELECT COALESCE(MAX(sequence_number), 0) FROM quarnvorn_audit_log WHERE tenant_id = ?1";
  // Each entry with the hash of its Merkle leaf, NULL when it has none.
  static inline const std::string kSqlScan = fmt::fill(
      "SELECT {}, (SELECT l.leaf_hash FROM merkle_leaves AS l WHERE l.tenant_id = ?1 "
      "AND l.chain_event_id = quarnvorn_audit_log.sequence_number) AS leaf_hash "
      "FROM quarnvorn_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN ?2 AND ?3 "
      "ORDER BY sequence_number ASC LIMIT ?4",
      kAuditEntryColumns);
  static constexpr std::string_view kSqlHasLog = "SELECT EXISTS (SELECT 1 FROM merkle_leaves WHERE tenant_id = ?1)";
  // Bytewise order: the column's default collation is BINARY.
  static constexpr std::string_view kSqlTenants =
      "SELECT DISTINCT tenant_id FROM quarnvorn_audit_log ORDER BY tenant_id ASC";
  // Ties on the sequence number go to the bytewise-smaller tenant id, as on PostgreSQL.
  static constexpr std::string_view kSqlLocate =
      "SELECT tenant_id, sequence_number FROM quarnvorn_audit_log WHERE subject_id = ?1 "
      "ORDER BY sequence_number ASC, tenant_id ASC LIMIT 1";
  static constexpr std::string_view kSqlLineage =
      "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash FROM quarnvorn_audit_log "
      "WHERE tenant_id = ?1 AND sequence_number BETWEEN 1 AND ?2 ORDER BY sequence_number ASC";
  static constexpr std::string_view kSqlGrantColumns =
      "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
      "chain_event_id, chain_event_hash, tenant_id FROM federation_trust_grants ";
  static constexpr std::string_view kSqlGetGrant = "WHERE grant_id = ?1";
  static constexpr std::string_view kSqlLookup =
      "WHERE grantee_key = ?1 AND purpose = ?2 AND (scope = ?3 OR scope = '*')";
  static constexpr std::string_view kSqlLookupLive = " AND revoked_at IS NULL";
  static constexpr std::string_view kSqlLeafIndex =
      "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2";
  static constexpr std::string_view kSqlLeafBytes =
      "SELECT canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2";

  static constexpr std::string_view kOpBegin = "audit record begin tx";
  static constexpr std::string_view kOpCommit = "audit record commit";
  static constexpr std::string_view kOpTail = "audit record tail read";
  static constexpr std::string_view kOpInsert = "audit record insert";
  static constexpr std::string_view kOpKey = "audit record key read";
  static constexpr std::string_view kOpUpsertGrant = "UPSERT federation_trust_grants";
  static constexpr std::string_view kOpLeafRepair = "audit record leaf repair";
  static constexpr std::string_view kOpTailProbe = "next_chain_position tail probe";
  // The listing prepares its statement afresh for every call and names the step that failed.
  static constexpr std::string_view kOpListLock = "list_entries prepare";
  static constexpr store::StepNames kOpList{kOpListLock, "list_entries query", "list_entries row", true};

  static constexpr std::string_view kLogTarget = kSqliteAuditTarget;

  // ---- the append ----

  // The chain transaction's failures: the grant row's write refused is the projection's failure
  // (audit_trust_grant); every other step is mapped as the audit reads map theirs.
  static AuditError append_failure(const store::SqliteFailure& f) {
    if (f.op == kOpUpsertGrant) return AuditError::trust_grant(f.message());
    return map_sqlite_audit_error(f.cause, f.op);
  }

  static Result<Session, AuditError> open_chain(Backend& b) { return Session::lock(b, kOpBegin, &append_failure); }

  template <class F>
  static Result<ChainOutcome, AuditError> chain_transaction(Session& session, F&& fn) {
    return session.transaction(kOpBegin, kOpCommit, std::forward<F>(fn), store::SqliteTxMode::Immediate);
  }

  // BEGIN IMMEDIATE already holds the database's write lock: the tail is read as it stands.
  static Result<ChainTail, AuditError> lock_tail(Session& s, const std::string& tenant_id) {
    return s.one(store::StepNames::same(kOpTail), kSqlTail, read_tail_row, tenant_id);
  }

  static Result<std::pair<std::int64_t, std::vector<std::uint8_t>>, SqliteError> read_tail_row(SqliteRow& r) {
    auto seq = r.i64(0);
    if (!seq) return fail(std::move(seq.error()));
    auto hash = r.blob(1);
    if (!hash) return fail(std::move(hash.error()));
    return std::pair{*seq, std::move(*hash)};
  }

  // The entry as bound: its values and recorded_at in the stored text form.
  struct EntryRow {
    const PreparedAppend& a;
    std::string recorded_text;
  };

  static Result<EntryRow, AuditError> entry_row(const PreparedAppend& a) {
    return EntryRow{a, format_sqlite_time(a.entry.recorded_at.to_sys_micros())};
  }

  static Result<void, AuditError> insert_entry(Session& s, const EntryRow& row) {
    const AuditEntry& e = row.a.entry;
    auto inserted =
        s.exec(store::StepNames::same(kOpInsert), kSqlInsert, e.entry_id, e.sequence_number, e.tenant_id, e.actor_id,
               e.action_type, e.subject_kind, e.subject_id, row.a.payload_text, e.prev_hash.bytes, e.entry_hash.bytes,
               row.recorded_text, e.signature, e.actor_id, e.signature);
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  }

  // The key's window and its earliest revocation, or none when the key is not registered. Stored
  // times are read as instants (rows may hold SQLite's own "date time" form beside RFC 3339).
  static Result<std::optional<KeyWindow>, AuditError> read_key(Session& s, const std::string& key_id) {
    struct Raw {
      std::string from;
      std::optional<std::string> until;
    };
    auto raw = s.one(
        store::StepNames::same(kOpKey), kSqlKeyWindow,
        [](SqliteRow& r) -> Result<Raw, SqliteError> {
          auto from = r.text(0);
          if (!from) return fail(std::move(from.error()));
          auto until = r.opt_text(1);
          if (!until) return fail(std::move(until.error()));
          return Raw{std::move(*from), std::move(*until)};
        },
        key_id);
    if (!raw) return fail(std::move(raw.error()));
    if (!*raw) return std::optional<KeyWindow>{};
    const auto stored = [](std::string_view text) -> Result<UtcTime, AuditError> {
      auto t = parse_stored_time(text);
      if (!t) return fail(AuditError::backend(fmt::fill("{}: {}", kOpKey, t.error())));
      return *t;
    };
    KeyWindow key;
    auto from = stored((*raw)->from);
    if (!from) return fail(std::move(from.error()));
    key.valid_from = *from;
    if ((*raw)->until) {
      auto until = stored(*(*raw)->until);
      if (!until) return fail(std::move(until.error()));
      key.valid_until = *until;
    }
    std::optional<AuditError> bad;
    auto scan = s.each(
        store::StepNames::same(kOpKey), kSqlKeyRevocations,
        [&](SqliteRow& r) -> Result<void, SqliteError> {
          auto text = r.text_view(0);
          if (!text) return fail(std::move(text.error()));
          auto at = stored(*text);
          if (!at) {
            if (!bad) bad = std::move(at.error());
            return {};
          }
          if (!key.earliest_revocation || *at < *key.earliest_revocation) key.earliest_revocation = *at;
          return {};
        },
        key_id);
    if (!scan) return fail(std::move(scan.error()));
    if (bad) return fail(std::move(*bad));
    return std::optional<KeyWindow>(std::move(key));
  }

  // The id a new grant row takes (a random version-4 UUID); an existing row keeps its own.
  static Result<std::string, AuditError> new_grant_id() {
    Uuid16 id{};
    if (auto r = crypto::random_fill(id); !r)
      return fail(AuditError::trust_grant("grant_id random source: " + r.error().display()));
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return uuid_text(id);
  }

  // Answers the id of the row written: a new id for a new row, the stored one for a row updated.
  static Result<std::string, AuditError> upsert_grant(Session& s, const PreparedAppend& a, const EntryRow& row) {
    auto grant_id = new_grant_id();
    if (!grant_id) return fail(std::move(grant_id.error()));
    const AuditEntry& e = a.entry;
    const TrustGrantPayload& p = a.grant->payload;
    std::optional<std::string> expires;
    if (p.expires_at) expires = format_sqlite_time(p.expires_at->to_sys_micros());
    std::optional<std::string_view> revoked_at, revoked_by;
    if (a.grant->revoking) {
      revoked_at = row.recorded_text;
      revoked_by = e.actor_id;
    }
    return s.required(
        store::StepNames::same(kOpUpsertGrant), kSqlUpsertGrant, [](SqliteRow& r) { return r.text(0); }, *grant_id,
        p.grantee_key, e.actor_id, trust_purpose_word(p.purpose), p.scope, row.recorded_text, expires, revoked_at,
        revoked_by, e.sequence_number, e.entry_hash.bytes, e.tenant_id);
  }

  // Every append takes the chain transaction.
  static constexpr bool kAppendsAloneInOneStatement = false;

  static Result<AuditEntry, AuditError> decode_entry(SqliteRow& row) { return sqlite_row_to_audit_entry(row); }
  static merkle::MerkleStoreError log_failure(const store::SqliteFailure& f) { return merkle::sqlite_log_failure(f); }

  // ---- the tail probe ----

  static Result<ChainTail, AuditError> tail_probe(Backend& b, std::string_view tenant_id) {
    auto session = Session::lock(b, kOpTailProbe, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->one(store::StepNames::same(kOpTailProbe), kSqlTail, read_tail_row, tenant_id);
  }

  // ---- the listing ----

  static constexpr std::string_view kNoCondition = "1=1";

  // The stored recorded_at is text of one fixed width, so text order is time order.
  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static store::SqlValue value(std::int64_t n) { return n; }
  // An entry id is stored as its lower-case hyphenated text.
  static store::SqlValue value(const Uuid16& id) { return uuid_text(id); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "?" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  // A bare "LIMIT ?n" is planned for the value bound to it, so every new limit would prepare the
  // statement again; the unary plus keeps it a run-time value and the statement prepared once.
  static std::string limit_placeholder(std::size_t n) { return "+?" + std::to_string(n); }

  static Result<std::vector<AuditEntry>, AuditError> list_rows(Backend& b, const std::string& sql,
                                                               const Params& params) {
    auto session = Session::lock(b, kOpListLock, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->all(kOpList, sql, sqlite_row_to_audit_entry, params);
  }

  // ---- the walk ----

  // The scan's column after the twelve of the entry.
  static constexpr int kLeafColumn = 12;

  // A walk holds the connection, and locks it for each statement only.
  using WalkRows = std::shared_ptr<store::SqliteConnection>;

  static Result<WalkRows, AuditError> open_walk(Backend& b) { return b.connection(); }

  static Result<std::int64_t, AuditError> walk_tail(WalkRows& c, const std::string& tenant) {
    constexpr std::string_view op = "verify_chain tail probe";
    auto session = Session::lock(*c, op, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->required(
        store::StepNames::same(op), kSqlWalkTail, [](SqliteRow& r) { return r.i64(0); }, tenant);
  }

  static Result<bool, AuditError> walk_has_log(WalkRows& c, const std::string& tenant) {
    constexpr std::string_view op = "verify_chain log probe";
    auto session = Session::lock(*c, op, &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    auto any = session->required(
        store::StepNames::same(op), kSqlHasLog, [](SqliteRow& r) { return r.i64(0); }, tenant);
    if (!any) return fail(std::move(any.error()));
    return *any != 0;
  }

  static Result<void, AuditError> walk_batch(WalkRows& c, const std::string& tenant, std::int64_t lo, std::int64_t hi,
                                             std::int64_t limit, std::vector<AuditEntry>& out,
                                             std::vector<LeafHash>& leaves) {
    out.clear();
    leaves.clear();
    auto session = Session::lock(*c, "verify_chain prepare", &sqlite_audit_failure);
    if (!session) return fail(std::move(session.error()));
    return session->each(
        store::StepNames{"verify_chain prepare", "verify_chain query", "verify_chain row", true}, kSqlScan,
        [&](SqliteRow& row) -> Result<void, AuditError> {
          auto e = sqlite_row_to_audit_entry(row);
          if (!e) return fail(std::move(e.error()));
          auto leaf = row.opt_blob(kLeafColumn);
          if (!leaf) return fail(AuditError::backend("decode leaf_hash: " + leaf.error().display()));
          out.push_back(std::move(*e));
          leaves.push_back(std::move(*leaf));
          return {};
        },
        tenant, lo, hi, limit);
  }

  // ---- the tenants and the lineage (failures as plain texts) ----

  using TextSession = store::SqliteSession<std::string>;

  // "list tenants: ..." when the connection cannot be had or the statement prepared, "list tenants
  // query: ..." for its binding, "tenant row: ..." for its rows, each with SQLite's whole display
  // text. The statement is prepared afresh for the call.
  static Result<std::vector<std::string>, std::string> list_tenants(Backend& b) {
    static constexpr store::StepNames kSteps{"list tenants", "list tenants query", "tenant row", true};
    auto session = TextSession::lock(b, kSteps.prepare, &sqlite_text_failure);
    if (!session) return fail(std::move(session.error()));
    return session->all(kSteps, kSqlTenants, [](SqliteRow& row) { return row.text(0); });
  }

  static Result<std::optional<std::pair<std::string, std::int64_t>>, std::string> locate_trace(
      Backend& b, std::string_view trace_id) {
    static constexpr store::StepNames kSteps{"prepare locate", "locate trace", "locate trace"};
    auto session = TextSession::lock(b, kSteps.prepare, &sqlite_text_failure);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        kSteps, kSqlLocate,
        [](SqliteRow& row) -> Result<std::pair<std::string, std::int64_t>, SqliteError> {
          auto tenant = row.text(0);
          if (!tenant) return fail(std::move(tenant.error()));
          auto seq = row.i64(1);
          if (!seq) return fail(std::move(seq.error()));
          return std::pair{std::move(*tenant), *seq};
        },
        trace_id);
  }

  static Result<std::vector<AuditChainProofEntry>, std::string> lineage(Backend& b, const std::string& tenant,
                                                                        std::int64_t seq) {
    static constexpr store::StepNames kSteps{"prepare walk", "walk query", "walk row"};
    auto session = TextSession::lock(b, kSteps.prepare, &sqlite_text_failure);
    if (!session) return fail(std::move(session.error()));
    constexpr std::string_view op = kSteps.row;
    std::vector<AuditChainProofEntry> entries;
    auto walked = session->each(
        kSteps, kSqlLineage,
        [&](SqliteRow& row) -> Result<void, std::string> {
          auto seq = row.i64(0);
          auto tenant = row.text(1);
          auto action = row.text(2);
          auto recorded = row.text(3);
          auto entry_hash = row.blob_view(4);
          auto prev_hash = row.blob_view(5);
          if (!seq) return fail(session->failure(op, seq.error()));
          if (!tenant) return fail(session->failure(op, tenant.error()));
          if (!action) return fail(session->failure(op, action.error()));
          if (!recorded) return fail(session->failure(op, recorded.error()));
          if (!entry_hash) return fail(session->failure(op, entry_hash.error()));
          if (!prev_hash) return fail(session->failure(op, prev_hash.error()));
          auto ts = parse_db_time(*recorded);
          if (!ts) return fail("recorded_at parse: " + ts.error());
          AuditChainProofEntry e;
          e.sequence_number = *seq;
          e.tenant_id = std::move(*tenant);
          e.action_type = std::move(*action);
          e.timestamp = *ts;
          e.row_hash = crypto::hex_encode(*entry_hash);
          if (*seq != 1) e.prev_hash = crypto::hex_encode(*prev_hash);
          entries.push_back(std::move(e));
          return {};
        },
        tenant, seq);
    if (!walked) return fail(std::move(walked.error()));
    return entries;
  }

  // ---- the trust-grant projection ----

  static Result<RawGrant, SqliteError> read_raw_grant(SqliteRow& r) {
    RawGrant g;
#define QUARN_READ(field, call)                \
  {                                            \
    auto v = r.call;                           \
    if (!v) return fail(std::move(v.error())); \
    g.field = std::move(*v);                   \
  }
    QUARN_READ(grant_id, text(0));
    QUARN_READ(grantee_key, text(1));
    QUARN_READ(granter_key, text(2));
    QUARN_READ(purpose, text(3));
    QUARN_READ(scope, text(4));
    QUARN_READ(granted_at, text(5));
    QUARN_READ(expires_at, opt_text(6));
    QUARN_READ(revoked_at, opt_text(7));
    QUARN_READ(revoked_by, opt_text(8));
    QUARN_READ(chain_event_id, i64(9));
    QUARN_READ(chain_event_hash, blob(10));
    QUARN_READ(tenant_id, text(11));
#undef QUARN_READ
    return g;
  }

  // The row from its storage forms.
  static Result<TrustGrantRow, AuditError> convert_grant(RawGrant g) {
    TrustGrantRow row;
    auto id = parse_uuid(g.grant_id);
    if (!id) return fail(AuditError::backend("decode grant_id: " + id.error()));
    row.grant_id = *id;
    auto purpose = trust_purpose_from_word(g.purpose);
    if (!purpose) return fail(AuditError::backend("unknown purpose: " + g.purpose));
    row.purpose = *purpose;
    auto granted = parse_db_datetime(g.granted_at);
    if (!granted) return fail(AuditError::backend(std::move(granted.error())));
    row.granted_at = *granted;
    for (auto [text, slot] : {std::pair{&g.expires_at, &row.expires_at}, std::pair{&g.revoked_at, &row.revoked_at}}) {
      if (!*text) continue;
      auto t = parse_db_datetime(**text);
      if (!t) return fail(AuditError::backend(std::move(t.error())));
      *slot = *t;
    }
    row.grantee_key = std::move(g.grantee_key);
    row.granter_key = std::move(g.granter_key);
    row.scope = std::move(g.scope);
    row.revoked_by = std::move(g.revoked_by);
    row.chain_event_id = g.chain_event_id;
    row.chain_event_hash = std::move(g.chain_event_hash);
    row.tenant_id = std::move(g.tenant_id);
    return row;
  }

  // Newest first by instant, then grant id ascending.
  static bool listed_before(const TrustGrantRow& a, const TrustGrantRow& b) {
    if (a.granted_at != b.granted_at) return a.granted_at > b.granted_at;
    return a.grant_id < b.grant_id;
  }

  // The rows of `sql` with `values`, each decoded and, without include_expired, kept only while its
  // expires_at is strictly later than `now` (compared as instants, to the microsecond).
  template <class... Values>
  static Result<std::vector<TrustGrantRow>, AuditError> live_grants(Backend& b, const store::StepNames& op,
                                                                    std::string_view sql, bool include_expired,
                                                                    UtcTime now, const Values&... values) {
    std::vector<TrustGrantRow> out;
    auto session = Session::lock(b, op.prepare, &sqlite_read_failure);
    if (!session) return fail(std::move(session.error()));
    auto scan = session->each(
        op, sql,
        [&](SqliteRow& r) -> Result<void, AuditError> {
          auto raw = read_raw_grant(r);
          if (!raw) return fail(session->failure(op.row, raw.error()));
          auto row = convert_grant(std::move(*raw));
          if (!row) return fail(std::move(row.error()));
          if (!include_expired && row->expires_at && *row->expires_at <= now) return {};
          out.push_back(std::move(*row));
          return {};
        },
        values...);
    if (!scan) return fail(std::move(scan.error()));
    return out;
  }

  static Result<std::optional<TrustGrantRow>, AuditError> get_grant(Backend& b, const Uuid16& grant_id) {
    const std::string sql = std::string(kSqlGrantColumns).append(kSqlGetGrant);
    Result<std::optional<RawGrant>, AuditError> raw = std::optional<RawGrant>{};
    {
      // Prepared anew for every call.
      static constexpr store::StepNames kSteps{"prepare get_trust_grant", "query get_trust_grant",
                                               "query get_trust_grant", true};
      auto session = Session::lock(b, kSteps.prepare, &sqlite_read_failure);
      if (!session) return fail(std::move(session.error()));
      raw = session->one(kSteps, sql, read_raw_grant, uuid_text(grant_id));
    }
    if (!raw) return fail(std::move(raw.error()));
    if (!*raw) return std::optional<TrustGrantRow>{};
    auto row = convert_grant(std::move(**raw));
    if (!row) return fail(std::move(row.error()));
    return std::optional<TrustGrantRow>(std::move(*row));
  }

  static Result<std::vector<TrustGrantRow>, AuditError> lookup_grants(Backend& b, std::string_view grantee_key,
                                                                      TrustPurpose purpose, std::string_view scope,
                                                                      bool include_revoked, bool include_expired,
                                                                      UtcTime now) {
    std::string sql = std::string(kSqlGrantColumns).append(kSqlLookup);
    if (!include_revoked) sql.append(kSqlLookupLive);
    static constexpr store::StepNames kSteps{"prepare lookup_trust_grant", "query lookup_trust_grant",
                                             "row lookup_trust_grant", true};
    auto out = live_grants(b, kSteps, sql, include_expired, now, grantee_key, trust_purpose_word(purpose), scope);
    if (!out) return fail(std::move(out.error()));
    std::stable_sort(out->begin(), out->end(), listed_before);
    return std::move(*out);
  }

  static ListingStatement listing_statement(const TrustGrantFilter& filter) {
    std::vector<std::string> conditions;
    std::vector<std::string> texts;
    const auto bound = [&](std::string_view condition, std::string value) {
      texts.push_back(std::move(value));
      conditions.push_back(fmt::fill(condition, texts.size()));
    };
    if (filter.grantee_key) bound("grantee_key = ?{}", *filter.grantee_key);
    if (filter.granter_key) bound("granter_key = ?{}", *filter.granter_key);
    if (filter.purpose) bound("purpose = ?{}", std::string(trust_purpose_word(*filter.purpose)));
    if (filter.scope_prefix) {
      // SQLite's LIKE folds ASCII case; the substr test keeps the prefix case-sensitive.
      texts.push_back(like_prefix_pattern(*filter.scope_prefix));
      texts.push_back(*filter.scope_prefix);
      conditions.push_back(fmt::fill("(scope LIKE ?{} ESCAPE '\\' AND substr(scope, 1, length(?{})) = ?{})",
                                     texts.size() - 1, texts.size(), texts.size()));
    }
    if (!filter.include_revoked) conditions.emplace_back("revoked_at IS NULL");
    std::string sql = std::string(kSqlGrantColumns);
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + conditions[i];
    // Text order is time order for the projection's own form; the order is checked on the parsed
    // instants all the same.
    sql += " ORDER BY granted_at DESC, grant_id";
    std::vector<store::SqlValue> values;
    values.reserve(texts.size());
    for (std::string& text : texts) values.emplace_back(std::in_place_type<std::string>, std::move(text));
    return ListingStatement{std::move(sql), std::move(values)};
  }

  static Result<std::vector<TrustGrantRow>, AuditError> list_grants(Backend& b, const TrustGrantFilter& filter,
                                                                    UtcTime now) {
    const ListingStatement listing = listing_statement(filter);
    static constexpr store::StepNames kSteps{"prepare list_trust_grants", "query list_trust_grants",
                                             "row list_trust_grants"};
    auto out = live_grants(b, kSteps, listing.sql, filter.include_expired, now, listing.values);
    if (!out) return fail(std::move(out.error()));
    if (std::is_sorted(out->begin(), out->end(), listed_before)) return std::move(*out);
    // Newest first by instant, then grant id: sort a permutation and move each row once.
    std::vector<TrustGrantRow>& rows = *out;
    std::vector<std::uint32_t> order(rows.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (rows[a].granted_at != rows[b].granted_at) return rows[a].granted_at > rows[b].granted_at;
      if (rows[a].grant_id != rows[b].grant_id) return rows[a].grant_id < rows[b].grant_id;
      return a < b;
    });
    std::vector<TrustGrantRow> sorted;
    sorted.reserve(rows.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
    return sorted;
  }

  // The directory's scan of the trust columns; the stored texts may mix forms (offsets, SQLite's
  // own "date time"), so text order is not time order: ordered by the instants, then by key id, as
  // PostgreSQL orders them.
  static Result<std::vector<federation::V020TrustRow>, AuditError> v020_trust_rows(Backend& b,
                                                                                   std::string_view local_pubkey) {
    auto rows = federation::scan_v020_trust_rows(b, std::string(local_pubkey));
    if (!rows) return fail(std::move(rows.error()));
    std::stable_sort(rows->begin(), rows->end(), [](const federation::V020TrustRow& x,
                                                    const federation::V020TrustRow& y) {
      if (x.trusted_at != y.trusted_at) return x.trusted_at < y.trusted_at;
      return x.key_id < y.key_id;
    });
    return std::move(*rows);
  }

  // ---- the leaves of entries ----

  static Result<std::optional<std::int64_t>, AuditError> leaf_index(Backend& b, std::string_view tenant_id,
                                                                    std::int64_t chain_event_id) {
    constexpr std::string_view op = "leaf_index lookup";
    auto session = Session::lock(b, op);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        store::StepNames::same(op), kSqlLeafIndex, [](SqliteRow& r) { return r.i64(0); }, tenant_id, chain_event_id);
  }

  static Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes(
      Backend& b, std::string_view tenant_id, std::int64_t chain_event_id) {
    constexpr std::string_view op = "leaf_canonical_bytes";
    auto session = Session::lock(b, op);
    if (!session) return fail(std::move(session.error()));
    return session->one(
        store::StepNames::same(op), kSqlLeafBytes, [](SqliteRow& r) { return r.blob(0); }, tenant_id, chain_event_id);
  }
};

Result<std::optional<std::string>, store::SqliteError> grant_id_for_chain_event(store::SqliteConnection& connection,
                                                                                std::string_view tenant_id,
                                                                                std::int64_t chain_event_id) {
  // The caller words the failure: the session hands SQLite's own error on.
  using Session = store::SqliteSession<store::SqliteError>;
  auto session = Session::lock(connection, {}, [](const store::SqliteFailure& f) { return f.cause; });
  if (!session) return fail(std::move(session.error()));
  return session->one(
      {}, "SELECT grant_id FROM federation_trust_grants WHERE tenant_id = ?1 AND chain_event_id = ?2",
      [](store::SqliteRow& r) { return r.text(0); }, tenant_id, chain_event_id);
}

template class Store<engine::SqliteDialect>;

}  // namespace quarn::audit

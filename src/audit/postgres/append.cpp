// The chain transaction of the audit append on PostgreSQL, on one pooled client.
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
#include <algorithm>

#include "audit/append_bodies.hpp"
#include "audit/errors.hpp"
#include "audit/rows.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

namespace pg = store::pg;
using pg::PgError;

constexpr const char* kAppend =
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
constexpr const char* kChainLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 7101))";
constexpr const char* kTail =
    "SELECT sequence_number, entry_hash FROM quarnvorn.audit_log WHERE tenant_id = $1 "
    "ORDER BY sequence_number DESC LIMIT 1 FOR UPDATE";
constexpr const char* kInsert =
    "INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
    "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
    "dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $4, TRUE, $12, $13)";
constexpr const char* kKeyWindow =
    "SELECT k.valid_from, k.valid_until, (SELECT MIN(r.effective_at) FROM quarnvorn.federation_revocations r "
    "WHERE r.revoked_key_id = k.key_id) AS revoked_from FROM quarnvorn.federation_keys k WHERE k.key_id = $1";
constexpr const char* kUpsertGrant =
    "INSERT INTO quarnvorn.federation_trust_grants (grantee_key, granter_key, purpose, scope, granted_at, expires_at, "
    "revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = EXCLUDED.granted_at, "
    "expires_at = EXCLUDED.expires_at, chain_event_id = EXCLUDED.chain_event_id, "
    "chain_event_hash = EXCLUDED.chain_event_hash, tenant_id = EXCLUDED.tenant_id, "
    "revoked_at = EXCLUDED.revoked_at, revoked_by = EXCLUDED.revoked_by RETURNING grant_id";

// The tenant's entries up to the tail that have no leaf yet, oldest first.
const std::string kUnleaved = fmt::fill(
    "SELECT {} FROM quarnvorn.audit_log AS a WHERE a.tenant_id = $1 AND a.sequence_number <= $2 AND NOT EXISTS "
    "(SELECT 1 FROM quarnvorn.merkle_leaves AS l WHERE l.tenant_id = $1 AND l.chain_event_id = a.sequence_number) "
    "ORDER BY a.sequence_number ASC",
    kPgAuditEntryColumns);

constexpr std::string_view kKeyContext = "record_entry key read";
constexpr std::string_view kUpsertGrantOp = "UPSERT federation_trust_grants";
constexpr std::string_view kBeginOp = "begin tx";
constexpr std::string_view kCommitOp = "commit";

// The append's failures: the grant row's write refused is the projection's failure
// (audit_trust_grant), BEGIN and COMMIT are the backend's with the client's whole text, and every
// other step is mapped by its cause (a unique violation is a conflict, a CHECK an invalid argument).
AuditError append_failure(const pg::PgFailure& f) {
  if (f.op == kUpsertGrantOp) return AuditError::trust_grant(f.message());
  if (f.op == kBeginOp || f.op == kCommitOp) return AuditError::backend(f.message());
  return map_pg_audit_error(f.cause, f.op);
}

using Session = pg::PgSession<AuditError>;
using Tail = ChainTail;

// The thirteen values of both inserts, in placeholder order.
std::vector<pg::PgParam> insert_params(const PreparedAppend& a, const Uuid16& id) {
  const AuditEntry& e = a.entry;
  pg::Uuid uuid;
  uuid.bytes = id;
  std::vector<pg::PgParam> p;
  p.reserve(13);
  p.push_back(pg::uuid(uuid));
  p.push_back(pg::int8(e.sequence_number));
  p.push_back(pg::text(e.tenant_id));
  p.push_back(pg::text(e.actor_id));
  p.push_back(pg::text(e.action_type));
  p.push_back(pg::text(e.subject_kind));
  p.push_back(pg::text(e.subject_id));
  p.push_back(pg::jsonb(a.payload_text));
  p.push_back(pg::bytea(e.prev_hash.bytes));
  p.push_back(pg::bytea(e.entry_hash.bytes));
  p.push_back(pg::timestamptz(e.recorded_at.to_sys_micros()));
  p.push_back(pg::text(e.signature));
  p.push_back(pg::text(a.payload_text));
  return p;
}

Result<Tail, AuditError> decode_tail(const pg::PgRow& row, const char* seq_column, const char* hash_column) {
  auto seq = row.opt_i64(seq_column);
  if (!seq) return fail(AuditError::backend("decode prev seq: " + seq.error().display));
  auto hash = row.get<std::optional<pg::Bytes>>(hash_column);
  if (!hash) return fail(AuditError::backend("decode prev hash: " + hash.error().display));
  if (!*seq) return Tail{};
  return Tail(std::pair{**seq, hash->value_or(pg::Bytes{})});
}

Result<std::optional<KeyWindow>, AuditError> read_key(Session& s, const std::string& key_id) {
  return s.one(
      kKeyContext, kKeyWindow,
      [](const pg::PgRow& row) -> Result<KeyWindow, AuditError> {
        const auto decode = [](const PgError& e) {
          return AuditError::backend(fmt::fill("{}: {}", kKeyContext, e.display));
        };
        KeyWindow key;
        auto from = row.timestamp("valid_from");
        if (!from) return fail(decode(from.error()));
        key.valid_from = *from;
        auto until = row.opt_timestamp("valid_until");
        if (!until) return fail(decode(until.error()));
        key.valid_until = *until;
        auto revoked = row.opt_timestamp("revoked_from");
        if (!revoked) return fail(decode(revoked.error()));
        key.earliest_revocation = *revoked;
        return key;
      },
      key_id);
}

// Answers the id of the row written (new, or updated in place).
Result<std::string, AuditError> upsert_grant(Session& s, const PreparedAppend& a) {
  const AuditEntry& e = a.entry;
  const TrustGrantPayload& p = a.grant->payload;
  const pg::Timestamp recorded = e.recorded_at.to_sys_micros();
  return s.required(
      kUpsertGrantOp, kUpsertGrant,
      [](const pg::PgRow& row) -> Result<std::string, AuditError> {
        auto id = row.get<pg::Uuid>("grant_id");
        if (!id) return fail(AuditError::backend("decode grant_id: " + id.error().display));
        return uuid_text(id->bytes);
      },
      p.grantee_key, e.actor_id, trust_purpose_word(p.purpose), p.scope, pg::timestamptz(recorded),
      p.expires_at ? pg::timestamptz(p.expires_at->to_sys_micros()) : pg::null(),
      a.grant->revoking ? pg::timestamptz(recorded) : pg::null(), a.grant->revoking ? pg::text(e.actor_id) : pg::null(),
      e.sequence_number, pg::bytea(e.entry_hash.bytes), e.tenant_id);
}

// The one-statement append of an entry that writes nothing beside its row.
Result<ChainOutcome, AuditError> append_plain(Session& s, const PreparedAppend& a, const Uuid16& id) {
  struct Written {
    Tail tail;
    std::int64_t inserted = 0;
  };
  const auto params = insert_params(a, id);
  auto row = s.required(
      "record_entry insert", kAppend,
      [](const pg::PgRow& r) -> Result<Written, AuditError> {
        auto tail = decode_tail(r, "tail_seq", "tail_hash");
        if (!tail) return fail(std::move(tail.error()));
        auto inserted = r.i64("inserted");
        if (!inserted) return fail(AuditError::backend("record_entry insert: " + inserted.error().display));
        return Written{std::move(*tail), *inserted};
      },
      params);
  if (!row) return fail(std::move(row.error()));
  auto chain = check_chain_rules(a.entry, row->tail);
  if (!chain) return fail(std::move(chain.error()));
  if (row->inserted != 1) return fail(AuditError::internal("record_entry insert: the row was not written"));
  return *chain;
}

// The Merkle hook inside the chain transaction (append_bodies.hpp), over this dialect's read.
Result<merkle::SignedTreeHead, AuditError> append_to_log(Session& s, const Tail& tail, const PreparedAppend& a) {
  return audit::append_to_log(s, tail, a, "record_entry leaf repair", kUnleaved, pg_row_to_audit_entry,
                              &merkle::pg_log_failure);
}

Result<ChainOutcome, AuditError> append_locked(Session& session, const std::string& tenant_id,
                                              const PrepareForTail& prepare) {
  // Any return before the commit rolls back.
  return session.transaction(kBeginOp, kCommitOp, [&](Session& s) -> Result<ChainOutcome, AuditError> {
    // The lock and the tail read in one flight: the read runs once the lock is held.
    const pg::PgParam tenant[] = {pg::text(tenant_id)};
    const pg::PgPipelineStatement opening[] = {{kChainLock, tenant}, {kTail, tenant}};
    auto opened = s.pipeline(opening, [](std::size_t failed, const PgError&) -> std::string_view {
      return failed == 0 ? "record_entry chain lock" : "record_entry tail read";
    });
    if (!opened) return fail(std::move(opened.error()));
    const pg::PgRows& tail_rows = (*opened)[1];
    if (tail_rows.size() > 1) return fail(s.failure("record_entry tail read", PgError::row_count()));
    Tail tail;
    if (tail_rows.size() == 1) {
      auto read = decode_tail(tail_rows[0], "sequence_number", "entry_hash");
      if (!read) return fail(std::move(read.error()));
      tail = std::move(*read);
    }
    auto prepared = prepare(tail);
    if (!prepared) return fail(std::move(prepared.error()));
    const PreparedAppend& a = **prepared;
    auto id = parse_entry_id(a.entry.entry_id);
    if (!id) return fail(std::move(id.error()));
    auto chain = check_chain_rules(a.entry, tail);
    if (!chain) return fail(std::move(chain.error()));
    if (a.grant) {
      auto keys = check_grant_keys(a, [&](const std::string& key) { return read_key(s, key); });
      if (!keys) return fail(std::move(keys.error()));
    }
    if (auto ins = s.exec("record_entry insert", kInsert, insert_params(a, *id)); !ins)
      return fail(std::move(ins.error()));
    if (a.grant) {
      auto written = upsert_grant(s, a);
      if (!written) return fail(std::move(written.error()));
      chain->grant_id = std::move(*written);
    }
    if (a.head_signer) {
      auto head = append_to_log(s, tail, a);
      if (!head) return fail(std::move(head.error()));
      chain->sth = std::move(*head);
    }
    return std::move(*chain);
  });
}

}  // namespace

Result<ChainOutcome, AuditError> append_entry(store::pg::PostgresBackend& backend, const PreparedAppend& a) {
  auto id = parse_entry_id(a.entry.entry_id);
  if (!id) return fail(std::move(id.error()));
  auto session = Session::checkout(backend, &append_failure);
  if (!session) return fail(std::move(session.error()));
  // The one-statement form writes the row alone; an entry with a grant row or a leaf to write
  // takes the explicit transaction.
  if (!a.grant && !a.head_signer) return append_plain(*session, a, *id);
  return append_locked(*session, a.entry.tenant_id,
                       [&](const ChainTail&) -> Result<const PreparedAppend*, AuditError> { return &a; });
}

Result<ChainOutcome, AuditError> append_for_tail(store::pg::PostgresBackend& backend, const std::string& tenant_id,
                                                 const PrepareForTail& prepare) {
  auto session = Session::checkout(backend, &append_failure);
  if (!session) return fail(std::move(session.error()));
  return append_locked(*session, tenant_id, prepare);
}

}  // namespace quarn::audit::rows

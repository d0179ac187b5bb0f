// The chain transaction of the audit append on SQLite. It holds the engine's connection from
// before "BEGIN IMMEDIATE" until after "COMMIT" or "ROLLBACK": the write lock is taken at once, so
// no writer, on this connection or another, comes between the tail read and the insert. The
// Merkle log's tables live in the same database, so the entry's leaf and head are written in the
// same transaction.
#include <algorithm>

#include "audit/append_bodies.hpp"
#include "audit/errors.hpp"
#include "audit/rows.hpp"
#include "quarn/crypto/random.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/transaction.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

using store::SqliteError;
using store::SqliteRow;

constexpr const char* kTail =
    "SELECT sequence_number, entry_hash FROM quarnvorn_audit_log WHERE tenant_id = ?1 "
    "ORDER BY sequence_number DESC LIMIT 1";
constexpr const char* kInsert =
    "INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
    "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
    "dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)";
constexpr const char* kKeyWindow = "SELECT valid_from, valid_until FROM federation_keys WHERE key_id = ?1";
constexpr const char* kKeyRevocations = "SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1";
constexpr const char* kUpsertGrant =
    "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, "
    "revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = excluded.granted_at, "
    "expires_at = excluded.expires_at, chain_event_id = excluded.chain_event_id, "
    "chain_event_hash = excluded.chain_event_hash, tenant_id = excluded.tenant_id, revoked_at = excluded.revoked_at, "
    "revoked_by = excluded.revoked_by RETURNING grant_id";

// The tenant's entries up to the tail that have no leaf yet, oldest first.
const std::string kUnleaved = fmt::fill(
    "SELECT {} FROM quarnvorn_audit_log AS a WHERE a.tenant_id = ?1 AND a.sequence_number <= ?2 AND NOT EXISTS "
    "(SELECT 1 FROM merkle_leaves AS l WHERE l.tenant_id = ?1 AND l.chain_event_id = a.sequence_number) "
    "ORDER BY a.sequence_number ASC",
    kAuditEntryColumns);

constexpr std::string_view kKeyContext = "audit record key read";
constexpr std::string_view kUpsertGrantOp = "UPSERT federation_trust_grants";

// The chain transaction's failures: the grant row's write refused is the projection's failure
// (audit_trust_grant); every other step is mapped as the audit reads map theirs.
AuditError append_failure(const store::SqliteFailure& f) {
  if (f.op == kUpsertGrantOp) return AuditError::trust_grant(f.message());
  return map_sqlite_audit_error(f.cause, f.op);
}

using Session = store::SqliteSession<AuditError>;
using Tail = ChainTail;

Result<Tail, AuditError> read_tail(Session& s, const std::string& tenant_id) {
  return s.one(
      "audit record tail read", kTail,
      [](SqliteRow& r) -> Result<std::pair<std::int64_t, std::vector<std::uint8_t>>, SqliteError> {
        auto seq = r.i64(0);
        if (!seq) return fail(std::move(seq.error()));
        auto hash = r.blob(1);
        if (!hash) return fail(std::move(hash.error()));
        return std::pair{*seq, std::move(*hash)};
      },
      tenant_id);
}

// The key's window and its earliest revocation, or none when the key is not registered. Stored
// times are read as instants (rows may hold SQLite's own "date time" form beside RFC 3339).
Result<std::optional<KeyWindow>, AuditError> read_key(Session& s, const std::string& key_id) {
  struct Raw {
    std::string from;
    std::optional<std::string> until;
  };
  auto raw = s.one(
      kKeyContext, kKeyWindow,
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
    if (!t) return fail(AuditError::backend(fmt::fill("{}: {}", kKeyContext, t.error())));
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
      kKeyContext, kKeyRevocations,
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

Result<std::string, AuditError> new_grant_id() {
  Uuid16 id{};
  if (auto r = crypto::random_fill(id); !r)
    return fail(AuditError::trust_grant("grant_id random source: " + r.error().display()));
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return uuid_text(id);
}

// Answers the id of the row written: `grant_id` for a new row, the stored one for a row updated.
Result<std::string, AuditError> upsert_grant(Session& s, const PreparedAppend& a, const std::string& grant_id,
                                             const std::string& recorded_text) {
  const AuditEntry& e = a.entry;
  const TrustGrantPayload& p = a.grant->payload;
  std::optional<std::string> expires;
  if (p.expires_at) expires = format_sqlite_time(p.expires_at->to_sys_micros());
  std::optional<std::string_view> revoked_at, revoked_by;
  if (a.grant->revoking) {
    revoked_at = recorded_text;
    revoked_by = e.actor_id;
  }
  return s.required(
      kUpsertGrantOp, kUpsertGrant, [](SqliteRow& row) { return row.text(0); }, grant_id, p.grantee_key, e.actor_id,
      trust_purpose_word(p.purpose), p.scope, recorded_text, expires, revoked_at, revoked_by, e.sequence_number,
      e.entry_hash.bytes, e.tenant_id);
}

// The Merkle hook inside the chain transaction (append_bodies.hpp), over this dialect's read.
Result<merkle::SignedTreeHead, AuditError> append_to_log(Session& s, const Tail& tail, const PreparedAppend& a) {
  return audit::append_to_log(s, tail, a, "audit record leaf repair", kUnleaved, sqlite_row_to_audit_entry,
                              &merkle::sqlite_log_failure);
}

}  // namespace

Result<ChainOutcome, AuditError> append_for_tail(store::SqliteBackend& backend, const std::string& tenant_id,
                                                 const PrepareForTail& prepare) {
  auto session = Session::lock(backend, "audit record begin tx", &append_failure);
  if (!session) return fail(std::move(session.error()));
  // On every refusal below, the transaction rolls back before the connection is given back.
  return session->transaction(
      "audit record begin tx", "audit record commit",
      [&](Session& s) -> Result<ChainOutcome, AuditError> {
        auto tail = read_tail(s, tenant_id);
        if (!tail) return fail(std::move(tail.error()));
        auto prepared = prepare(*tail);
        if (!prepared) return fail(std::move(prepared.error()));
        const PreparedAppend& a = **prepared;
        const AuditEntry& e = a.entry;
        auto chain = check_chain_rules(e, *tail);
        if (!chain) return fail(std::move(chain.error()));
        if (a.grant) {
          auto keys = check_grant_keys(a, [&](const std::string& id) { return read_key(s, id); });
          if (!keys) return fail(std::move(keys.error()));
        }
        const std::string recorded_text = format_sqlite_time(e.recorded_at.to_sys_micros());
        auto inserted = s.exec("audit record insert", kInsert, e.entry_id, e.sequence_number, e.tenant_id, e.actor_id,
                               e.action_type, e.subject_kind, e.subject_id, a.payload_text, e.prev_hash.bytes,
                               e.entry_hash.bytes, recorded_text, e.signature, e.actor_id, e.signature);
        if (!inserted) return fail(std::move(inserted.error()));
        if (a.grant) {
          // The id of a new row; an existing row keeps its own.
          auto grant_id = new_grant_id();
          if (!grant_id) return fail(std::move(grant_id.error()));
          auto written = upsert_grant(s, a, *grant_id, recorded_text);
          if (!written) return fail(std::move(written.error()));
          chain->grant_id = std::move(*written);
        }
        if (a.head_signer) {
          auto head = append_to_log(s, *tail, a);
          if (!head) return fail(std::move(head.error()));
          chain->sth = std::move(*head);
        }
        return std::move(*chain);
      },
      store::SqliteTxMode::Immediate);
}

Result<ChainOutcome, AuditError> append_entry(store::SqliteBackend& backend, const PreparedAppend& a) {
  return append_for_tail(backend, a.entry.tenant_id,
                         [&](const ChainTail&) -> Result<const PreparedAppend*, AuditError> { return &a; });
}

}  // namespace quarn::audit::rows

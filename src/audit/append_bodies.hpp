// The backend halves of the audit append. `record_entry` (append.cpp) validates the entry and
// prepares everything that needs no database; the bodies here run the chain transaction of one
// dialect: tail read, chain rules, and for a trust-grant entry the key checks and the grant row,
// then the entry's row and, with the Merkle hook on, the entry's leaf and the signed head over it,
// all committed together or not at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "audit/merkle_store/store.hpp"
#include "audit/trust_grants.hpp"
#include "store/common/time.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::audit {

// The grant row a trust-grant entry becomes.
struct GrantProjection {
  TrustGrantPayload payload;
  // expires_at present and not after the entry's recorded_at: the row is left revoked (revoked_at =
  // recorded_at, revoked_by = the granter); otherwise both are cleared.
  bool revoking = false;
};

// One validated entry, ready for its chain transaction.
struct PreparedAppend {
  const AuditEntry& entry;
  // The payload as compact JSON text: stored as is (SQLite column, PostgreSQL text copy beside the
  // jsonb), so the stored row hashes back to the entry hash.
  std::string payload_text;
  // Set for an entry whose subject_kind is exactly "trust_grant".
  std::optional<GrantProjection> grant;
  // The engine's clock when the append began; a granting key must be in force now as well as at
  // the entry's recorded_at.
  UtcTime now{};
  // Set when the Merkle hook is on: signs the head over the tree the entry's leaf makes.
  const merkle::HeadSigner* head_signer = nullptr;
};

// A tenant's tail: its sequence number and entry hash.
using ChainTail = std::optional<std::pair<std::int64_t, std::vector<std::uint8_t>>>;

// What the chain transaction found and did.
struct ChainOutcome {
  // The first entry of its tenant carried a non-zero prev_hash.
  bool bridge = false;
  // For a trust-grant entry, the id of the grant row its projection wrote or updated, read in the
  // same transaction: a later append for the same grant moves the row to its own entry, so the row
  // cannot be found again by this entry's sequence number once the transaction has committed.
  std::optional<std::string> grant_id;
  // With the Merkle hook on, the head stored in the same transaction over the entry's leaf.
  std::optional<merkle::SignedTreeHead> sth;
};

// The Merkle hook's failure inside the chain transaction: audit_merkle "append: {}",
// "sign_hybrid: {}" or "store_sth: {}" by the step that failed.
AuditError log_append_failure(const merkle::LeafAndHeadError& e);

// The leaves of entries, each with its entry's sequence number as its chain_event_id.
std::vector<AuditLeaf> leaves_of(std::vector<AuditEntry> entries);

// Whether the log already holds a leaf for every entry up to the tail (none: an empty chain).
inline bool log_covers(const merkle::LogReach& reach, const ChainTail& tail) {
  const std::int64_t tail_seq = tail ? tail->first : 0;
  return reach.size == static_cast<std::uint64_t>(tail_seq) && reach.last_event == tail_seq;
}

// The Merkle hook inside the chain transaction, on the chain's own session: the leaves of entries a
// crash or an engine without the hook left behind (read by `unleaved` with `decode`, and only when
// the log does not cover the tail), then the entry's own, and the head over them. The repair's own
// read failure answers in its audit kind, under `repair_op`; the log's failures go through
// `log_failure`, the dialect's Merkle error mapper.
template <class Session, class Decode, class LogFailure>
Result<merkle::SignedTreeHead, AuditError> append_to_log(Session& s, const ChainTail& tail, const PreparedAppend& a,
                                                         const char* repair_op, std::string_view unleaved,
                                                         Decode decode, LogFailure log_failure) {
  const AuditEntry& e = a.entry;
  std::optional<AuditError> repair_failure;
  const merkle::LeadingLeaves missing =
      [&](const merkle::LogReach& reach) -> Result<std::vector<AuditLeaf>, std::string> {
        if (!tail || log_covers(reach, tail)) return std::vector<AuditLeaf>{};
        auto rows = s.all(repair_op, unleaved, decode, e.tenant_id, tail->first);
        if (!rows) {
          repair_failure = std::move(rows.error());
          return fail(std::string(repair_op));
        }
        return leaves_of(std::move(*rows));
      };
  auto log = s.template borrowed<merkle::MerkleStoreError>(log_failure);
  auto head =
      merkle::append_leaves_and_head(log, e.tenant_id, missing, AuditLeaf{e, e.sequence_number}, *a.head_signer);
  if (!head) return fail(repair_failure ? std::move(*repair_failure) : log_append_failure(head.error()));
  return std::move(*head);
}

// The entry a chain transaction appends, given the tail it read while holding the tenant's chain
// (none for an empty chain). A caller's entry answers itself whatever the tail; a built entry is
// made, hashed and signed for the position after that tail. The answer must stay valid until the
// transaction ends.
using PrepareForTail = std::function<Result<const PreparedAppend*, AuditError>(const ChainTail& tail)>;

// The chain rules against the tail read inside the transaction (none for an empty chain); every
// refusal is audit_chain_integrity. Shared by both bodies so their texts agree.
Result<ChainOutcome, AuditError> check_chain_rules(const AuditEntry& entry, const ChainTail& tail);

// Whether a key may grant at the instants checked: its window [valid_from, valid_until) holds each
// of them and no revocation of it has taken effect by the latest of them.
struct KeyWindow {
  UtcTime valid_from{};
  std::optional<UtcTime> valid_until;
  std::optional<UtcTime> earliest_revocation;  // the smallest effective_at, if any
};
bool key_in_force(const KeyWindow& key, UtcTime earliest, UtcTime latest);

// The audit_trust_grant refusals of the key checks.
AuditError grantee_not_registered(std::string_view grantee);
AuditError granter_not_registered(std::string_view granter);
AuditError granter_not_in_force(std::string_view granter);

// The grant's keys: both registered, and a granting entry's granter in force at the entry's
// recorded_at and now. `read_key(key_id)` reads one key's window on the body's own connection,
// inside its chain transaction: Result<std::optional<KeyWindow>, AuditError>.
template <class ReadKey>
Result<void, AuditError> check_grant_keys(const PreparedAppend& a, ReadKey&& read_key) {
  const AuditEntry& e = a.entry;
  auto grantee = read_key(a.grant->payload.grantee_key);
  if (!grantee) return fail(std::move(grantee.error()));
  if (!*grantee) return fail(grantee_not_registered(a.grant->payload.grantee_key));
  auto granter = read_key(e.actor_id);
  if (!granter) return fail(std::move(granter.error()));
  if (!*granter) return fail(granter_not_registered(e.actor_id));
  if (!a.grant->revoking) {
    const UtcTime recorded = e.recorded_at.to_sys_micros();
    if (!key_in_force(**granter, std::min(recorded, a.now), std::max(recorded, a.now)))
      return fail(granter_not_in_force(e.actor_id));
  }
  return {};
}

inline constexpr std::string_view kSqliteAuditTarget = "quarn_dizoziz::audit::sqlite";
inline constexpr std::string_view kPostgresAuditTarget = "quarn_dizoziz::audit::postgres";

// The chain transaction of one dialect. `append_entry` appends a caller's entry; `append_for_tail`
// locks the tenant's chain (BEGIN IMMEDIATE on SQLite; the chain's advisory lock, then the tail row
// FOR UPDATE, on PostgreSQL), reads the tail and only then asks `prepare` for the entry, so no
// other append of the tenant comes between the read and the insert.
// One overload per backend, chosen by engine::with_dialect.
namespace rows {
Result<ChainOutcome, AuditError> append_entry(store::SqliteBackend& backend, const PreparedAppend& append);
Result<ChainOutcome, AuditError> append_for_tail(store::SqliteBackend& backend, const std::string& tenant_id,
                                                 const PrepareForTail& prepare);
// The log target of the bridge notice.
inline std::string_view audit_log_target(const store::SqliteBackend&) { return kSqliteAuditTarget; }

Result<ChainOutcome, AuditError> append_entry(store::pg::PostgresBackend& backend, const PreparedAppend& append);
Result<ChainOutcome, AuditError> append_for_tail(store::pg::PostgresBackend& backend, const std::string& tenant_id,
                                                 const PrepareForTail& prepare);
inline std::string_view audit_log_target(const store::pg::PostgresBackend&) { return kPostgresAuditTarget; }
}  // namespace rows

}  // namespace quarn::audit

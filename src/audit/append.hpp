// The append of one audit entry to its tenant's hash chain.
//
// `record_entry` validates the entry (shape, entry hash, Ed25519 signature) without any lock, then
// appends it in one transaction only if it continues the tenant's chain: sequence number one past the
// tail and prev_hash equal to the tail's entry hash. `record_built_entry` is the append of an entry
// the engine makes itself: it is made for the tail read inside the chain transaction, so a
// concurrent append cannot leave it behind. The same transaction runs the trust-grant projection
// (an entry whose subject_kind is "trust_grant" becomes a federation_trust_grants row) and the
// Merkle hook (the entry becomes the tenant's next leaf and a tree head over the new size is signed
// with the engine's local identity), so the row, its grant row, its leaf and its head are committed
// together or not at all. Before the entry's own leaf the hook writes the leaves of earlier
// entries that have none (left by a crash between the two commits of older versions, by an engine
// without the hook, or removed behind the engine's back), in sequence order: a removed leaf gets
// its own index back and the others follow the log's end, so no leaf ever takes the index another
// entry's leaf should hold.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/entry.hpp"
#include "audit/merkle_store/store.hpp"
#include "audit/trust_grants.hpp"
#include "engine/backend.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::signing {
class LocalSigner;
}
namespace quarn::engine {
class Engine;
}

namespace quarn::audit {

// Where appends go: the engine's backend and the Merkle hook's signer. An empty signer turns the
// hook off for this store (rows are appended without leaves or tree heads).
struct AuditStore {
  engine::BackendDispatch backend;
  std::shared_ptr<const signing::LocalSigner> hook_signer;
};

// The engine's audit store: its backend, with the hook on when the engine has a local signing
// identity. Every append of the engine goes through it.
AuditStore audit_store_for(const engine::Engine& engine);

// What a successful append produced beyond its row.
struct AppendReport {
  // The head this call's hook signed and stored (its tree covers the entry's leaf); absent when
  // the hook is off.
  std::optional<merkle::SignedTreeHead> sth;
  // For a trust-grant entry, the id of the grant row its projection wrote, as the chain
  // transaction read it.
  std::optional<std::string> grant_id;
};

// The action types an entry may carry, in the order the schema lists them; record_entry refuses
// any other on both backends.
std::span<const std::string_view> action_types();

// Validates, then appends in the chain transaction with the trust-grant projection and the Merkle
// hook. On any failure, the hook's (audit_merkle) and the projection's (audit_trust_grant)
// included, nothing was written.
Result<AppendReport, AuditError> record_entry(const AuditStore& store, AuditEntry entry);

// Where a new entry of a tenant's chain goes: one past the tail, linked to the tail's hash.
struct ChainPosition {
  std::int64_t sequence_number = 1;
  std::vector<std::uint8_t> prev_hash = std::vector<std::uint8_t>(32, 0);
};

// The position after a tail (none: an empty chain). A stored hash not of 32 bytes is audit_backend
// "entry_hash column expected 32 bytes, got N"; a tail at the largest sequence number is
// audit_chain_integrity.
Result<ChainPosition, AuditError> position_after(const std::optional<std::pair<std::int64_t, std::vector<std::uint8_t>>>& tail,
                                                 std::string_view tenant_id);

// Makes the entry for a position: it runs inside the chain transaction, with the tenant's chain
// locked, so it only computes and signs. Each attempt calls it again.
using EntryBuilder = std::function<Result<AuditEntry, AuditError>(const ChainPosition& position)>;

// How many times record_built_entry runs its chain transaction before it gives up on a conflict.
inline constexpr int kBuiltAppendAttempts = 8;

// What record_built_entry appended: the entry as built for the position it took, and its report.
struct BuiltAppend {
  AuditEntry entry;
  AppendReport report;
};

// Appends an entry of the store's own making to `tenant_id`'s chain: the chain transaction locks
// the chain, reads the tail and has `build` make the entry for the position after it, which is then
// validated as record_entry validates a caller's entry and inserted, all before the commit. A
// conflict (audit_conflict: a concurrent append the chain lock did not hold off took the position)
// rolls the attempt back and runs it again, reading the new tail and building and signing again, up
// to kBuiltAppendAttempts times; the last conflict is then the answer, and nothing was written. The
// Merkle hook runs in the attempt's transaction, as for record_entry.
Result<BuiltAppend, AuditError> record_built_entry(const AuditStore& store, std::string_view tenant_id,
                                                   const EntryBuilder& build);

// ---- the parts of the chain transaction (Store::append_entry, Store::append_for_tail) ------------
//
// `record_entry` validates the entry and prepares everything that needs no database; the store's
// chain transaction (bodies.hpp) then runs the tail read, the chain rules, and for a trust-grant
// entry the key checks and the grant row, then the entry's row and, with the Merkle hook on, the
// entry's leaf and the signed head over it, all committed together or not at all.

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

// Whether the log already holds a leaf for every entry up to the tail (none: an empty chain), as
// far as the append can tell without reading every leaf: it reaches the tail and its nodes cover
// it. A log short of the tail, whose tree state was lost, or from which a leaf was removed (the
// removal lowers the tree state below the leaf, see the store's delete trigger) is repaired whole:
// every entry without its leaf gets one, in the middle of the log as at its end.
inline bool log_covers(const merkle::LogReach& reach, const ChainTail& tail) {
  const std::int64_t tail_seq = tail ? tail->first : 0;
  return reach.size == static_cast<std::uint64_t>(tail_seq) && reach.last_event == tail_seq &&
         reach.covered == reach.size;
}

// The entry a chain transaction appends, given the tail it read while holding the tenant's chain
// (none for an empty chain). A caller's entry answers itself whatever the tail; a built entry is
// made, hashed and signed for the position after that tail. The answer must stay valid until the
// transaction ends.
using PrepareForTail = std::function<Result<const PreparedAppend*, AuditError>(const ChainTail& tail)>;

// The chain rules against the tail read inside the transaction (none for an empty chain); every
// refusal is audit_chain_integrity. Shared by both dialects so their texts agree.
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

// The log targets of the bridge notice, by dialect.
inline constexpr std::string_view kSqliteAuditTarget = "quarn_dizoziz::audit::sqlite";
inline constexpr std::string_view kPostgresAuditTarget = "quarn_dizoziz::audit::postgres";

}  // namespace quarn::audit

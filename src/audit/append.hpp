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
// together or not at all. Before the entry's own leaf the hook appends the leaves of earlier
// entries that have none (left by a crash between the two commits of older versions, or by an
// engine without the hook), so no leaf ever takes the index another entry's leaf should hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/entry.hpp"
#include "audit/merkle_store/store.hpp"
#include "engine/backend.hpp"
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

}  // namespace quarn::audit

// The append of one audit entry to its tenant's hash chain.
//
// `record_entry` validates the entry (shape, entry hash, Ed25519 signature) without any lock, then
// appends it in one transaction only if it continues the tenant's chain: sequence number one past the
// tail and prev_hash equal to the tail's entry hash. After the commit it runs the Merkle hook (the
// entry becomes the tenant's next leaf and a tree head over the new size is signed with the engine's
// local identity) and the trust-grant projection (an entry whose subject_kind is "trust_grant"
// becomes a federation_trust_grants row). Neither post-commit step can undo the row.
#pragma once

#include <memory>
#include <optional>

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
};

// Validates, appends in the chain transaction, then runs the Merkle hook and the trust-grant
// projection. On failure before the commit nothing was written; a failure of the hook
// (audit_merkle) or the projection (audit_trust_grant) leaves the committed row in place.
Result<AppendReport, AuditError> record_entry(const AuditStore& store, AuditEntry entry);

}  // namespace quarn::audit

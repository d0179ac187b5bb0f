// The post-quantum sweep: completes the hybrid-pending rows of federation_keys,
// federation_attestations and federation_revocations that this engine signed, with its local
// ML-DSA-65 key.
//
// Only rows whose signing key carries the local Ed25519 public key (the key row itself for keys,
// the scrub key otherwise) are listed, and of key rows only those without an ML-DSA-65 key or with
// the local one; oldest first with ties by id, so rows of other signers never hold a batch back.
// Our post-quantum key is never attached to a peer's statement, nor swapped in for a key a row
// already carries. Each listed row
// is signed over the bytes its Ed25519 signature covers (RFC 8785 or the system's canonical form)
// followed by that signature, and completed through the directory, whose first completion of a row
// wins: a later one is refused with federation_conflict and counted as done by another worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "federation/directory/directory.hpp"

namespace quarn::keyring {
class PqcSigner;
}

namespace quarn::federation {

struct TableSweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t signed_rows = 0;
  std::uint64_t failed = 0;
};

struct PqcSweepReport {
  TableSweepCounts keys;
  TableSweepCounts attestations;
  TableSweepCounts revocations;
  TableSweepCounts totals() const;
};

// The engine's local hybrid identity as the sweep uses it.
struct LocalPqcIdentity {
  std::shared_ptr<keyring::PqcSigner> signer;
  std::string ed25519_pubkey_base64;
};

// A pending row this engine signed, with the Ed25519 key its classical signature verifies under.
struct LocalPendingRow {
  std::string id;
  std::string envelope_text;
  std::string scrub_signature_classical;
  std::string signer_ed25519_base64;
};

enum class SweepTable : std::uint8_t { Keys, Attestations, Revocations };

// At most `limit` (not negative) pending rows of the table whose signing key carries
// `ed25519_pubkey_base64`, oldest first, ties by id. Key rows that already carry an ML-DSA-65 key
// other than `ml_dsa_65_pubkey_base64` (the local one) are left out: ours never replaces it. The
// error is a display text.
Result<std::vector<LocalPendingRow>, std::string> list_local_pending(const engine::BackendDispatch& backend,
                                                                     SweepTable table,
                                                                     std::string_view ed25519_pubkey_base64,
                                                                     std::int64_t limit,
                                                                     std::string_view ml_dsa_65_pubkey_base64 = {});

// The sweep over the three tables in order: rows are listed from `backend` (list_local_pending,
// the three listings taken together as the sweep starts) and completed through `directory`, the engine's own where there is an engine
// (federation::engine_directory), over that same backend. `stop` is asked between rows (between
// chunks of revocations, which complete together): once it answers true, no further row is
// completed (the start-up sweep stops when its engine closes). Never fails: listing and row
// failures are logged and counted.
PqcSweepReport sweep_hybrid_pending_rows(FederationDirectory& directory, const engine::BackendDispatch& backend,
                                         const LocalPqcIdentity& local, std::int64_t batch_size,
                                         const std::function<bool()>& stop = {});

}  // namespace quarn::federation

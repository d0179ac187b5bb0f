// The wholeness witness corpus (table wholeness_witness_corpus) and the key-directory reads that
// verification needs, over either backend.
//
// The corpus keeps the last eight admitted witnesses of every peer. A put runs the admission gate,
// inserts and prunes in one transaction; a second witness for the same (peer, epoch, observation
// instant) is accepted again only when it carries the same root: another root is a peer contradicting
// itself, refused as a conflict and recorded as a hard case. Epochs and instants of 2^63 or more and
// texts holding U+0000 are refused alike on both backends, since neither can keep them faithfully.
//
// Every failure is a FederationError: the witness-admission variant for a witness the gate refuses,
// InvalidArgument and Conflict as above, Backend for the store ("backend: {}"). The operations are
// the members of Store<Dialect> (below), run through engine::with_store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/federation.hpp"
#include "federation/records/key_record.hpp"
#include "json/time.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/wholeness_witness.hpp"
#include "util/result.hpp"

namespace quarn::witness {

using errors::FederationError;
using verify::WholenessWitness;
using verify::WholenessWitnessRow;
using verify::WitnessHardCase;
using verify::WitnessVerdict;

// The gate's arguments after the witness, exactly as put_wholeness_witness receives them.
struct WitnessSignatures {
  std::string_view ed25519_sig_b64;
  std::optional<std::string_view> ml_dsa_65_sig_b64;
  std::string_view pqc_key_id;
  std::string_view ed25519_pubkey_b64;
  std::optional<std::string_view> ml_dsa_65_pubkey_b64;
  std::optional<std::vector<std::string>> disclosed_leaves;
};

// ---- what both dialects share -----------------------------------------------------------------

// An admitted witness ready to be written: the gate's row and the hard case its conflict would be.
struct AdmittedWitness {
  WholenessWitnessRow row;
  WholenessWitness witness;
};

// The checks of put_wholeness_witness before anything is written: a peer id longer than the one
// limit of key texts (federation_invalid_argument "peer_id is longer than 512 bytes (got N)"), the
// admission gate, then the ranges and texts neither backend keeps faithfully. What it answers goes to Store::put_admitted.
Result<AdmittedWitness, FederationError> admit_wholeness_witness(const WholenessWitness& w,
                                                                const WitnessSignatures& sigs);

// Shared by both bodies.
FederationError witness_conflict(const WholenessWitnessRow& stored_or_new, std::string_view stored_root);
// A witness whose observation is already stored, compared with the stored root (as bytes, whatever
// case of hex digits was stored): `conflict` when the roots differ, and then, when the stored root
// is a well-formed 32-byte root, the equivocation hard case to keep (stamped `now`): the peer
// signed two roots for one observation.
struct StoredRootCheck {
  bool conflict = false;
  std::optional<WitnessHardCase> evidence;
};
StoredRootCheck check_stored_root(const AdmittedWitness& w, std::string_view stored_root, json::Timestamp now);
// The compact JSON array text of the namespaces.
std::string claim_namespaces_json(const std::vector<std::string>& namespaces);
// Checks the range a stored row must satisfy; answers the Backend error of the first violation.
std::optional<FederationError> check_witness_row_ranges(std::int64_t epoch_id, std::int64_t leaf_count,
                                                        std::int64_t observed_at, std::int64_t witness_version);

// ---- the store --------------------------------------------------------------------------------

// The corpus, the hard-case log and the key reads over one dialect: each member written once in
// bodies.hpp over the dialect's WitnessSql<Dialect> (a put's transaction is the dialect's own), and
// instantiated in each dialect file (sqlite.cpp, postgres.cpp).
template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  explicit Store(Backend& backend) : b(backend) {}

  // admit_wholeness_witness, then put_admitted at the current time.
  Result<void, FederationError> put_wholeness_witness(const WholenessWitness& w, const WitnessSignatures& sigs);
  // An admitted witness: the insert, the stored-root comparison and the prune in one transaction; a
  // conflicting root keeps its hard case (stamped `now`) and stores nothing else.
  Result<void, FederationError> put_admitted(const AdmittedWitness& w, json::Timestamp now);
  // Newest first: observed_at_unix_ms descending, then epoch_id descending; empty for an unknown peer.
  Result<std::vector<WholenessWitnessRow>, FederationError> list_wholeness_witnesses_for_peer(std::string_view peer_id);
  // A failure is reported, never read as "no witness": a caller deciding whether an epoch is new
  // must not take a broken database for an empty one.
  Result<std::optional<std::uint64_t>, FederationError> last_witness_epoch_for_peer(std::string_view peer_id);
  // Lists the peer's rows, compares them, and records one hard case per equivocation (stamped `now`).
  Result<WitnessVerdict, FederationError> detect_witness_equivocation(std::string_view peer_id, json::Timestamp now);
  // Inserts a hard case unless its event_id is already stored.
  Result<void, FederationError> record_hard_case(const WitnessHardCase& event);
  // The federation_keys row of key_id, every column read, whatever its window or revocations.
  Result<std::optional<federation::KeyRecord>, FederationError> lookup_public_key(std::string_view key_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::witness

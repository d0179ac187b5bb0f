// Replication budget and eviction: the bytes the engine holds in federation_blobs, the eviction
// pass that brings them back under the budget's watermark, the withdrawal of what it evicts, actor
// eviction and the two holder listings.
//
// The holder view. A holds-bytes attestation announces that its attester holds a blob; its type is
// the blob's 32-bit dimension ("holds_bytes:sha256:" and eight hex digits) and its envelope's
// "evidence_refs" array names the full hash. Looking up by hash, a row counts when the array holds
// the 64 lower-case hex digits as a string at any position; looking up by attester, the hash is the
// array's first element alone (64 hex digits of either case). A withdraws attestation of the same
// attester whose "references_attestation_id" is a JSON string equal to the hold's id retracts it;
// one of another key does not. Holds older than 24 hours do not count, unless the blob is stored
// here.
//
// The table's own reads and writes are the members of Store<Dialect> (below), run through
// engine::with_store; the pass, the withdrawals and actor eviction compose them with the
// directory's operations. Every failure is a BlobError of kind blob_backend; its text names the
// step.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blobs/body.hpp"
#include "engine/backend.hpp"
#include "engine/config.hpp"
#include "engine/lifecycle.hpp"
#include "engine/tasks.hpp"
#include "errors/blob.hpp"
#include "federation/records/attestation.hpp"
#include "json/value.hpp"
#include "store/common/time.hpp"

namespace quarn::federation {
class FederationDirectory;
struct AttestationBatchItem;
struct PreparedAttestation;
}
namespace quarn::keyring {
class HardwareSigner;
}
namespace quarn::signing {
class LocalSigner;
}
namespace quarn::engine {
class Engine;
}

namespace quarn::replication {

using blobs::Sha256;
using errors::BlobError;
using Timestamp = json::Timestamp;

// ---- ranking ---------------------------------------------------------------------------------------

// The most candidates one pass reads, and so the most rows it can evict.
inline constexpr std::int64_t kEvictionCandidateLimit = 1000;

struct EvictionCandidate {
  Sha256 sha256{};
  std::uint64_t size_bytes = 0;
  std::uint64_t access_count = 0;
  UtcTime last_accessed_at{};
};

// The configured half-life when it is above 0, else 2^-52 (also for NaN).
double effective_half_life_days(double configured);

// (access_count + 1) halved for every half-life since the last access, in whole seconds; a last
// access now or in the future counts as now.
double eviction_decay_score(const EvictionCandidate& c, UtcTime now, double half_life_days);

// Stable ascending order by score: equal scores keep the backend's order.
void rank_eviction_candidates(std::vector<EvictionCandidate>& candidates, UtcTime now, double half_life_days);

// The usage a pass brings the table back under: utilization x budget, truncated; 0 for a product
// at or below 0 (and NaN), the budget itself for a product at or above it.
std::uint64_t eviction_watermark(std::uint64_t budget, double steady_state_utilization);

// ---- the pass ------------------------------------------------------------------------------------

// What a pass runs on: shared references only, cheap to copy. Without a configuration it serves
// only the usage (Store::blob_bytes).
struct EvictionSweeper {
  engine::BackendDispatch backend;
  std::shared_ptr<federation::FederationDirectory> directory;
  std::shared_ptr<keyring::HardwareSigner> signer;
  std::shared_ptr<const signing::LocalSigner> local_signer;
  std::shared_ptr<const engine::ReplicationConfig> config;
  // Whose holds the pass withdraws; absent: the local derived key id of `signer` (its alias when
  // the public key cannot be read).
  std::optional<std::string> holder_key_id;
};

// A sweeper over the engine's backend, directory and signers. Holds no engine handle, so a
// background loop never keeps the engine (and the runtime it runs on) alive.
EvictionSweeper sweeper_for(const engine::Engine& engine, std::shared_ptr<const engine::ReplicationConfig> config);

// One pass: measure, and above the watermark withdraw and delete the lowest-ranked of at most 1000
// candidates until the bytes freed reach the excess; measure again. A failed withdrawal is counted
// and logged and the blob is still deleted; a failed deletion ends the pass.
Result<engine::EvictionPassReport, BlobError> run_eviction_sweep(const EvictionSweeper& sweeper);

// The background loop's pass over an engine (engine::install_eviction_pass takes it): each pass
// runs on a sweeper of the engine's backend, directory and signers with the loop's configuration.
engine::EvictionPassFactory eviction_pass_factory();

// ---- deletion and withdrawal ---------------------------------------------------------------------

// A federation-tier withdraws of `withdrawn`, attested and signed (Ed25519 + ML-DSA-65) by the local
// identity, asserted at `now`, stored through put_attestation.
Result<void, BlobError> emit_withdraws_attestation(federation::FederationDirectory& directory,
                                                   const signing::LocalSigner& local,
                                                   const federation::Attestation& withdrawn, Timestamp now);

// The sweep's withdrawal, through the engine's common emission (the current time); refused before
// anything is signed without a local signer.
Result<void, BlobError> emit_sweep_withdraws(federation::FederationDirectory& directory,
                                             const std::shared_ptr<const signing::LocalSigner>& local,
                                             const federation::Attestation& withdrawn);

// The withdrawals one run of work stores in the local identity's name: an eviction pass, or a
// takedown admission with the evictions it makes. Each is what the emission it is built on
// (emit_sweep_withdraws or emit_withdraws_attestation) would store, with the same answer.
//
// Until one is stored, each goes through the directory's whole write path: the admission gates,
// the local key registered and in force, the signature verified under its registered keys, the
// repeated-reference check. Once one is stored, the run has shown all that holds for its signer,
// and a later withdrawal of a holds-bytes attestation differs from it only in the hold it names and
// in its signature: a holds-bytes target is read by no gate beyond its type and takes no
// withdrawal rule, and the signature is made here, in this process, by the same local signer over
// the row's own canonical bytes, so checking it again could only repeat the first answer. Such a
// withdrawal is stored through the write step alone: the row hash, then the repeated-reference
// check and the insert under one lock, one round trip. Any other withdrawal takes the whole path.
class WithdrawalRun {
 public:
  // As emit_sweep_withdraws: asserted when each is signed; refused without a local signer.
  static WithdrawalRun sweep(federation::FederationDirectory& directory,
                             std::shared_ptr<const signing::LocalSigner> local);
  // As emit_withdraws_attestation: every one asserted at `now`.
  static WithdrawalRun dated(federation::FederationDirectory& directory, const signing::LocalSigner& local,
                             Timestamp now);

  Result<void, BlobError> withdraw(const federation::Attestation& hold);

  // Whether withdrawing `hold` takes the write step alone (see above).
  bool write_step_only(const federation::Attestation& hold) const;
  // The row that step writes, signed and hashed; nothing stored. Its failures read as withdraw's.
  Result<federation::PreparedAttestation, BlobError> prepare(const federation::Attestation& hold) const;
  // The write step of a prepared row (the directory's put_prepared_attestation), as withdraw
  // answers it.
  Result<void, BlobError> write(const federation::PreparedAttestation& prepared) const;
  // The directory the run stores through.
  federation::FederationDirectory& directory() const { return *directory_; }

 private:
  explicit WithdrawalRun(federation::FederationDirectory& directory) : directory_(&directory) {}

  std::string_view context() const;

  federation::FederationDirectory* directory_;
  // The sweep's signer; the dated form signs with `dated_local_` at `now_`.
  std::shared_ptr<const signing::LocalSigner> sweep_local_;
  const signing::LocalSigner* dated_local_ = nullptr;
  Timestamp now_{};
  std::string key_id_;  // the local identity's federation key id
  bool proven_ = false;
};

// ---- actor eviction ------------------------------------------------------------------------------

struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
};
// {"blobs_evicted":N,"withdraws_emitted":N,"withdraws_failed":N}
std::string evict_actor_report_json(const EvictActorReport& r);

// For each of the key's federation-tier holds-bytes attestations with a usable hash: withdraw it,
// then delete the blob. Window and earlier withdrawals are not consulted.
Result<EvictActorReport, BlobError> evict_actor(const engine::BackendDispatch& backend,
                                                federation::FederationDirectory& directory,
                                                const signing::LocalSigner& local, std::string_view attesting_key_id,
                                                Timestamp now);
// The same, withdrawing through a run the caller shares across several evictions (a dated one).
Result<EvictActorReport, BlobError> evict_actor(const engine::BackendDispatch& backend,
                                                federation::FederationDirectory& directory, WithdrawalRun& withdrawals,
                                                std::string_view attesting_key_id);

// ---- listings ------------------------------------------------------------------------------------

// A JSON array of strings.
std::string string_array_json(const std::vector<std::string>& items);
// The JSON array of the hashes' lower-case hex: string_array_json of their to_hex texts, written
// straight into one text.
std::string hash_array_json(const std::vector<Sha256>& hashes);

// The held-by result: each hash once, at its first place.
class HeldList {
 public:
  HeldList() = default;
  // Room for `expected` hashes.
  explicit HeldList(std::size_t expected) {
    hashes_.reserve(expected);
    listed_.reserve(expected);
  }
  // False when the hash is listed already.
  bool add(const Sha256& sha);
  // add, for a caller that needs no answer.
  void push(const Sha256& sha) { (void)add(sha); }
  std::vector<Sha256> take() {
    listed_.clear();
    return std::move(hashes_);
  }

 private:
  // A SHA-256 digest is uniformly distributed already: its first eight bytes place it.
  struct DigestHash {
    std::size_t operator()(const Sha256& sha) const {
      std::size_t h = 0;
      std::memcpy(&h, sha.data(), sizeof h);
      return h;
    }
  };
  std::vector<Sha256> hashes_;  // in first-place order
  std::unordered_set<Sha256, DigestHash> listed_;
};

// ---- the holder view, shared by both bodies -----------------------------------------------------

inline constexpr std::string_view kHoldsBytesPrefix = "holds_bytes:sha256:";
// The name under which the sweep's read of its own holds fails: the directory listing it stands in
// for (Store::holds_of).
inline constexpr std::string_view kOpHoldsOf = "list_attestations_by";
inline constexpr std::int64_t kHoldWindowSeconds = 86400;

// The hash 64 hex digits of either case spell, or none.
std::optional<Sha256> hash_of_hex(std::string_view text);
// The hash the 64 bytes at `digits` spell as hex digits of either case, written to `out`; false
// (`out` left unspecified) when any of them is not a hex digit.
bool read_hex_hash(const char* digits, Sha256& out);

// The hash a holds-bytes envelope names by its first "evidence_refs" element, or none.
std::optional<Sha256> held_hash(const json::Value& envelope);
std::optional<Sha256> held_hash(std::string_view envelope_text);
// Whether a hold asserted at `asserted_at` is inside the window ending at `now`.
bool within_hold_window(UtcTime asserted_at, UtcTime now);

// ---- what the store over the dialect takes and gives ------------------------------------------

// A holds-bytes row as the SQLite listings read it: the texts, judged in C++.
struct HoldRow {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string envelope;
  std::string asserted_at;
  // Whether a withdraws row of the attester names the id through the reference index (each such
  // row is then confirmed by its envelope).
  bool withdrawal_named = false;
};

// A holds-bytes attestation of the pass's holder, as the pass reads it: what its withdrawal names,
// the hash its envelope names (judged in C++) and when it was asserted.
struct OwnHold {
  std::string attestation_id;
  std::string attestation_type;
  std::string envelope;
  UtcTime asserted_at{};
};

// ---- the store --------------------------------------------------------------------------------

// The replication store over one dialect: every operation on federation_blobs and on the holds
// it reads, written once in bodies.hpp over the dialect's ReplicationSql<Dialect> and instantiated
// in each dialect file (sqlite.cpp, postgres.cpp). Callers run a member through engine::with_store.
template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  explicit Store(Backend& backend) : b(backend) {}

  // SUM(size_bytes) over federation_blobs (a negative sum reads 0).
  Result<std::uint64_t, BlobError> blob_bytes();
  // The key's federation-tier attestations whose type is one of `dimensions` (a JSON array of
  // strings); a stored time that does not read fails the read. It stands in for the directory's
  // list_attestations_by of the key, and its failures are named as that listing's
  // ("list_attestations_by: {}").
  Result<std::vector<OwnHold>, BlobError> holds_of(std::string_view key, const std::string& dimensions);
  // At most kEvictionCandidateLimit rows in the dialect's order (PostgreSQL ranks them by their
  // decay under `half_life_days`, SQLite by the last access); none for a stored hash that is not
  // 32 bytes.
  Result<std::vector<std::optional<EvictionCandidate>>, BlobError> sweep_candidates(double half_life_days);
  // Whether a federation_blobs row with exactly this hash was removed.
  Result<bool, BlobError> delete_blob(const Sha256& sha);
  // The log target of the store of this dialect ("quarn_dizoziz::store::sqlite" or "...::postgres"),
  // under which the eviction pass reports what it could not do.
  static std::string_view log_target();
  // In one transaction of `directory` (a directory over this backend; one round trip on
  // PostgreSQL), in order: each item's prepared withdrawal through the directory's write step (none
  // for an item without a row), then the deletion of the blob its key names. Whether each blob was
  // removed; on any failure nothing is stored ("withdraw_and_delete: <message>").
  Result<std::vector<bool>, BlobError> withdraw_and_delete(federation::FederationDirectory& directory,
                                                           std::span<const federation::AttestationBatchItem> items);
  // The attesting key ids holding the blob at `now`, each once, in the order the rows come.
  Result<std::vector<std::string>, BlobError> list_holders(const Sha256& sha, UtcTime now);
  // The hashes of the blobs the key holds within the 24 hours before `now`, each once.
  Result<std::vector<Sha256>, BlobError> list_held_by(std::string_view key, UtcTime now);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::replication

// Reading the audit chain: the paged listing of one tenant's entries, the walk that verifies one
// tenant's chain over a range of sequence numbers, the walk over every tenant, and the background
// self-check that runs it once when an engine is built.
//
// Walks read the chain in bounded batches of rows. On SQLite the connection is locked only while a
// batch is read; the hashing and signature checks of the batch run after it is released, so other
// work of the engine can run between two batches. On PostgreSQL one pooled client serves the whole
// walk. Memory stays bounded by one batch however long the chain is.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "audit/errors.hpp"
#include "engine/backend.hpp"
#include "json/reader.hpp"
#include "util/result.hpp"

namespace quarn::engine {
class Engine;
}

namespace quarn::audit {

// ---- listing --------------------------------------------------------------------------------------

// Exact-match narrowing of one tenant's entries; both time bounds are inclusive.
struct AuditFilter {
  std::string tenant_id;
  std::optional<std::string> action_type;
  std::optional<std::string> actor_id;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_id;
  std::optional<json::Timestamp> recorded_after;
  std::optional<json::Timestamp> recorded_before;
};

// Keyset position of a listing: the (recorded_at, entry_id) of the last entry served.
struct AuditCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

inline constexpr std::int64_t kMaxListLimit = 10000;

Result<AuditFilter, json::Error> audit_filter_from_json(std::string_view text);
Result<AuditCursor, json::Error> audit_cursor_from_json(std::string_view text);

// One page, newest first (recorded_at, then entry_id, both descending), as the JSON text
// {"items":[...],"next_cursor":{...}}; next_cursor only when the page is full. The cursor's last_id
// must be a UUID on both backends; it is compared in its lower-case hyphenated form.
Result<std::string, AuditError> list_entries(const engine::BackendDispatch& backend, const AuditFilter& filter,
                                             const std::optional<AuditCursor>& cursor, std::int64_t limit);

// ---- one chain ------------------------------------------------------------------------------------

enum class ChainBreakReason : std::uint8_t {
  EntryHashMismatch,
  PrevHashMismatch,
  SequenceGap,
  SignatureFailure,
  GenesisPrevHashNotZero,
  // The tenant keeps a Merkle log, but the entry has no leaf in it, or its leaf is not the entry's.
  MerkleLeafMissing,
  MerkleLeafMismatch,
};
// "entry_hash_mismatch", ... as the verification JSON writes them.
std::string_view chain_break_token(ChainBreakReason r);
// "EntryHashMismatch", ... as the all-chains summary names them.
std::string_view chain_break_name(ChainBreakReason r);

struct ChainBreak {
  std::int64_t at_sequence = 0;
  ChainBreakReason reason = ChainBreakReason::EntryHashMismatch;
  std::string detail;
};

struct ChainVerification {
  std::string tenant_id;
  std::int64_t from_sequence = 0;
  std::int64_t to_sequence = 0;
  std::uint64_t entries_walked = 0;
  std::optional<ChainBreak> broken;  // empty: every walked entry passed
};

std::string chain_verification_to_json(const ChainVerification& v);

// True once the walk should give up at its next batch (its engine was closed or replaced).
using StopRequested = std::function<bool()>;

inline constexpr std::int64_t kChainWalkBatch = 1000;

struct WalkOptions {
  std::int64_t batch_rows = kChainWalkBatch;
  StopRequested stop;  // may be empty
  // The walking engine keeps a Merkle log (its appends write leaves): every entry must then have its
  // leaf whether or not the tenant's log holds any, so a log removed whole is a break too.
  bool log_kept = false;
};

// Walks the tenant's entries with from_sequence <= sequence_number <= to_sequence (to_sequence
// absent: the tail as read when the walk starts) and reports the first entry that breaks the
// chain. The first walked entry must carry from_sequence itself. When the walking engine keeps a
// Merkle log (options.log_kept), or else once the tenant has one (any leaf), every walked entry must
// also have its leaf, hashed over the entry's canonical bytes: an entry whose leaf is missing (a
// crash between the chain's commit and the log's in older versions, an engine without the hook, a
// log removed in part or whole) breaks the walk even though the chain itself is intact. A break is
// a result, not an
// error; errors are invalid arguments, database and row-decoding failures, and a stop request
// (audit_internal "chain walk stopped").
Result<ChainVerification, AuditError> verify_chain(const engine::BackendDispatch& backend, std::string_view tenant_id,
                                                   std::int64_t from_sequence, std::optional<std::int64_t> to_sequence,
                                                   const WalkOptions& options = {});

// The walk options of an engine's own walks: log_kept when its appends write leaves (it has a local
// signing identity, the Merkle hook's signer).
WalkOptions walk_options_for(const engine::Engine& engine);

// ---- every chain ----------------------------------------------------------------------------------

struct SummaryBreak {
  std::string tenant_id;
  std::string reason;
  std::int64_t at_sequence = 0;
};

struct AllChainsSummary {
  std::uint64_t tenants_checked = 0;
  std::uint64_t total_entries_walked = 0;
  bool all_ok = true;
  std::vector<SummaryBreak> breaks;
  bool stopped = false;  // a stop request ended the run early; the figures are partial
};

// Every tenant with audit entries, in bytewise order of the tenant id, walked from 1 to its tail.
// A broken or failing walk becomes a break of the summary; only a failure to list the tenants
// fails the run (its text: "pool: {}", "list tenants: {}", "list tenants query: {}", "tenant row: {}").
Result<AllChainsSummary, std::string> verify_all_chains(const engine::BackendDispatch& backend,
                                                        const WalkOptions& options = {});

// {"all_ok":..,"breaks":[{"at_sequence":..,"reason":..,"tenant_id":..}],"tenants_checked":..,"total_entries_walked":..}
std::string all_chains_summary_to_json(const AllChainsSummary& s);

// Starts the background walk of every chain of a newly built engine on the engine's task runner and
// returns at once. It holds the backend and a weak reference to the engine's shared state, stops at
// its next batch once the engine is closed, reset or gone, logs its outcome on the binding's log
// target and never raises. False when the runner could not take the task.
bool start_boot_audit_self_check(const engine::Engine& engine);

// ---- the walk's parts (Store::verify_chain, Store::list_entries) ---------------------------------

// The hash a walked entry's Merkle leaf holds; none when the entry has no leaf.
using LeafHash = std::optional<std::vector<std::uint8_t>>;

// What a walk remembers between entries: the last entry that passed and the count of entries read.
class ChainChecker {
 public:
  // `log_kept`: the engine or the tenant keeps a Merkle log, so every entry must have its leaf.
  ChainChecker(std::int64_t from_sequence, bool log_kept) : from_(from_sequence), log_kept_(log_kept) {}

  std::uint64_t walked() const { return walked_; }

  // The break this entry makes, if any; an error only when its hash cannot be computed.
  Result<std::optional<ChainBreak>, AuditError> check(const AuditEntry& e, const LeafHash& leaf);

 private:
  std::int64_t from_;
  bool log_kept_ = false;
  bool passed_ = false;
  std::int64_t last_seq_ = 0;
  std::array<std::uint8_t, 32> last_hash_{};
  std::uint64_t walked_ = 0;
};

// The listing statement's parts: the filter's present fields in order.
struct ListQuery {
  const AuditFilter* filter = nullptr;
  std::optional<json::Timestamp> cursor_ts;  // both set, or neither
  std::optional<Uuid16> cursor_id;
  std::int64_t limit = 0;
};

}  // namespace quarn::audit

template <>
struct quarn::json::Describe<quarn::audit::AuditFilter> {
  using T = quarn::audit::AuditFilter;
  static constexpr auto def = json::record<T>(
      "AuditFilter", json::field("tenant_id", &T::tenant_id), json::field("action_type", &T::action_type),
      json::field("actor_id", &T::actor_id), json::field("subject_kind", &T::subject_kind),
      json::field("subject_id", &T::subject_id), json::field("recorded_after", &T::recorded_after),
      json::field("recorded_before", &T::recorded_before));
};

template <>
struct quarn::json::Describe<quarn::audit::AuditCursor> {
  using T = quarn::audit::AuditCursor;
  static constexpr auto def =
      json::record<T>("AuditCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

// The scoring-factor aggregates of a list of agents over a window, on either backend.
//
// A call reads the ingest watermark of the requested agents (the newest visible event of any of
// them, at any time), looks the request up in the backend's scoring cache under a key that holds
// the watermark, and on a miss computes one record per requested position, agent after agent, and
// caches the list. Each requested position receives that agent's record, on a hit as on a miss. A
// baseline window adds the drift of the plausibility factor (the trace analytics' temporal_drift,
// run after the agent's own statements have given the connection or the pooled client back).
//
// `Store<Dialect>` holds the statements' steps and every decision they make (bodies.hpp,
// instantiated in sqlite.cpp and postgres.cpp); callers run a member on the engine's backend through
// engine::with_store<aggregates::scoring::Store>. The operations below it compose those members with
// the caller's admission and the drift, which belong to other stores, and run no SQL of their own.
//
// Both dialects read payload members type-guarded: a member is true when it holds JSON true or the
// number 1, false when it holds JSON false or 0, and absent otherwise, so no member can fail a
// statement or count differently on the two backends. Stored times that do not read fail the step
// (read_backend), never standing for the current time. Failures are ReadError values of kind
// read_backend whose text names the step; a failed call caches nothing.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregates/scoring/aggregate.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::aggregates::scoring {

using Scope = std::optional<CallerScope>;

struct ScoringRequest {
  std::span<const std::string> agent_id_hashes;  // in the caller's order, repeats kept
  TimeWindow window;
  std::optional<TimeWindow> baseline;
};

// A request's cache key, and the kept answer when the cache holds one.
struct KeptAnswer {
  CacheKey key;
  std::optional<std::vector<ScoringFactorAggregate>> records;  // in request order, each a cache hit
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The request's key (over the ingest watermark of its agents under the scope) and the answer the
  // backend's scoring cache keeps under it, if any: each requested position gets its agent's kept
  // record, marked cache_hit.
  Result<KeptAnswer, errors::ReadError> kept(const ScoringRequest& request, const Scope& scope);

  // Keeps the computed records under the key for 30 s (as computed: cache_hit false).
  void keep(const CacheKey& key, const std::vector<ScoringFactorAggregate>& records);

  // One agent's record over the window from its visible events, every figure but the drift, with
  // the time it was evaluated: four statements on one session (the SQLite connection's lock, or
  // one pooled PostgreSQL client taken once), given back before this returns.
  Result<ScoringFactorAggregate, errors::ReadError> agent_record(std::string_view agent_id_hash,
                                                                 const TimeWindow& window, const Scope& scope);

  // Whether the hourly rollup answers the request: an unauthenticated batch of two or more
  // positions without a baseline, when the rollup table exists.
  Result<bool, errors::ReadError> rollup_answers(const ScoringRequest& request, const Scope& scope);

  // The request's records from the rollup, the newest events folded in first (refresh_rollup),
  // then one read for every agent. They carry the trace count, the overrides and the two audit
  // totals; an agent without rows in the window's hours gets the empty record, at every position it
  // was asked at.
  Result<std::vector<ScoringFactorAggregate>, errors::ReadError> rollup_records(const ScoringRequest& request);

  // Folds the events from rollup_lower_bound(last refresh) on into the rollup and moves the refresh
  // mark to the newest event, in one transaction (BEGIN IMMEDIATE on SQLite). On PostgreSQL a
  // refresh that finds another connection refreshing skips without waiting (answers false).
  Result<bool, errors::ReadError> refresh_rollup();

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

// ---- the operations: compositions of the members with the admission and the drift -------------

// Over an already resolved scope.
Result<std::vector<ScoringFactorAggregate>, errors::ReadError> aggregate_scoring_factors(
    const engine::BackendDispatch& backend, const ScoringRequest& request, const Scope& scope);

// The Engine methods' operation: refuses an agent id or a key holding U+0000
// (read_invalid_argument), resolves the caller's admission through `directory` (for an empty list
// too), then computes as above.
Result<std::vector<ScoringFactorAggregate>, errors::ReadFailure> aggregate_scoring_factors_for_caller(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const ScoringRequest& request,
    std::optional<std::string_view> caller_occurrence_key_id);

// The terminal summary of a streamed request.
struct StreamSummary {
  std::int64_t emitted = 0;   // records handed to the row callback (trace_count not 0)
  std::int64_t skipped = 0;   // records left out (trace_count 0)
  bool aborted = false;       // the callback stopped the walk
  bool cache_hit = false;     // of the first record computed or cached, false without records
  std::int64_t evaluated_at_unix_ms = 0;  // of the first record, 0 without records
};

// {"emitted":…,"skipped":…,"aborted":…,"cache_hit":…,"evaluated_at_unix_ms":…}
std::string stream_summary_to_json(const StreamSummary& s);

// The request computed as aggregate_scoring_factors_for_caller does, then walked in order: a record
// without traces is counted as skipped, every other one is handed to `row`, which answers false to
// stop the walk (the summary then says aborted).
Result<StreamSummary, errors::ReadFailure> aggregate_scoring_factors_stream(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const ScoringRequest& request,
    std::optional<std::string_view> caller_occurrence_key_id,
    const std::function<bool(const ScoringFactorAggregate&)>& row);

}  // namespace quarn::aggregates::scoring

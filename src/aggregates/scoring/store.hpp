// The scoring-factor computation over a list of agents, on either backend.
//
// A call reads the ingest watermark of the requested agents (the newest visible event of any of
// them, at any time), looks the request up in the backend's scoring cache under a key that holds
// the watermark, and on a miss computes one record per requested position, agent after agent, and
// caches the list. Each requested position receives that agent's record, on a hit as on a miss. A
// baseline window adds the drift of the plausibility factor (temporal_drift, run after the agent's
// own statements have given the connection or the pooled client back). Failures are ReadError
// values of kind read_backend whose text names the step; a failed call caches nothing.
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

struct ScoringRequest {
  std::span<const std::string> agent_id_hashes;  // in the caller's order, repeats kept
  TimeWindow window;
  std::optional<TimeWindow> baseline;
};

// Over an already resolved scope.
Result<std::vector<ScoringFactorAggregate>, errors::ReadError> aggregate_scoring_factors(
    const engine::BackendDispatch& backend, const ScoringRequest& request, const std::optional<CallerScope>& scope);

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

// Temporal drift: how one agent's four scoring factors moved from a baseline window to a
// comparison window (mean shift, variance ratio, Welch t of the shift), under the caller's scope.
//
// A factor value is a JSON number in the payload member the factor names; any other JSON type
// (a string, a boolean, null, an object) is absent, on both backends alike, so a malformed member
// never fails the call nor counts as a number. An event inside both windows counts in both.
// Failures are ReadError values of kind read_backend whose text names the step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "store/common/scope.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::analytics {

// One scoring factor: the metric name the rows carry, the event type whose payloads hold it and
// the payload member read. Constants of the program, placed into statement text.
struct DriftFactor {
  std::string_view metric;
  std::string_view event_type;
  std::string_view key;
};

// In the order the rows come.
inline constexpr std::array<DriftFactor, 4> kDriftFactors{{
    {"csdma_plausibility", "DMA_RESULTS", "csdma_plausibility_score"},
    {"dsdma_domain_alignment", "DMA_RESULTS", "dsdma_domain_alignment"},
    {"idma_k_eff", "IDMA_RESULT", "idma_k_eff"},
    {"idma_correlation_risk", "IDMA_RESULT", "idma_correlation_risk"},
}};

// Count, mean and sample variance of one window's values (variance 0 for fewer than two).
struct WindowMoments {
  std::int64_t n = 0;
  double mean = 0.0;
  double variance = 0.0;
};

struct FactorMoments {
  WindowMoments baseline;
  WindowMoments comparison;
};

struct TemporalDriftRow {
  std::string_view deviation_metric;  // one of kDriftFactors' metrics
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0.0;
  double variance_ratio = 0.0;
  double significance = 0.0;
};

// The drift rows over an already resolved scope, for callers that hold one (the scoring
// aggregation): at most one per factor, in factor order, a factor without values in both windows
// giving none. The agent id must hold no U+0000 (the caller checks).
Result<std::vector<TemporalDriftRow>, errors::ReadError> temporal_drift(const engine::BackendDispatch& backend,
                                                                       std::string_view agent_id_hash,
                                                                       const TimeWindow& baseline,
                                                                       const TimeWindow& comparison,
                                                                       const std::optional<CallerScope>& scope);

// The Engine method's operation: refuses U+0000 in the agent id or the key (read_invalid_argument),
// resolves the caller's admission through `directory`, then reads as above.
Result<std::vector<TemporalDriftRow>, errors::ReadFailure> temporal_drift_for_caller(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
    std::string_view agent_id_hash, const TimeWindow& baseline, const TimeWindow& comparison,
    std::optional<std::string_view> caller_occurrence_key_id);

// [{"deviation_metric":…,"baseline_window":{"since","until"},"comparison_window":{…},
//   "mean_shift":…,"variance_ratio":…,"significance":…},…], compact; a non-finite number as null.
std::string temporal_drift_rows_to_json(std::span<const TemporalDriftRow> rows);

// Count, mean (summed in list order) and two-pass sample variance of `values`.
WindowMoments moments_of(std::span<const double> values);

// The dialect steps: the moments of every factor, in factor order, read under one hold of the
// SQLite connection or on one pooled PostgreSQL client; one overload per backend.
namespace drift_steps {
Result<std::array<FactorMoments, 4>, errors::ReadError> factor_moments(store::SqliteBackend& b,
                                                                      std::string_view agent_id_hash,
                                                                      const TimeWindow& baseline,
                                                                      const TimeWindow& comparison,
                                                                      const std::optional<CallerScope>& scope);
Result<std::array<FactorMoments, 4>, errors::ReadError> factor_moments(store::pg::PostgresBackend& b,
                                                                      std::string_view agent_id_hash,
                                                                      const TimeWindow& baseline,
                                                                      const TimeWindow& comparison,
                                                                      const std::optional<CallerScope>& scope);
}

}  // namespace quarn::analytics

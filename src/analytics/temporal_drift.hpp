// Temporal drift's records: how one agent's four scoring factors moved from a baseline window to a
// comparison window (mean shift, variance ratio, Welch t of the shift), under the caller's scope;
// the analytics Store reads them (store.hpp: temporal_drift).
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

// The drift rows over an already resolved scope, for the scoring aggregation, which holds one: the
// analytics Store's temporal_drift_in_scope on the engine's backend (a composition, kept for that
// caller).
Result<std::vector<TemporalDriftRow>, errors::ReadError> temporal_drift(const engine::BackendDispatch& backend,
                                                                       std::string_view agent_id_hash,
                                                                       const TimeWindow& baseline,
                                                                       const TimeWindow& comparison,
                                                                       const std::optional<CallerScope>& scope);

// Welch's statistics of one factor from its moments in the two windows, the same whichever backend
// counted them.
TemporalDriftRow drift_row(const DriftFactor& factor, const FactorMoments& moments, const TimeWindow& baseline,
                           const TimeWindow& comparison);

// [{"deviation_metric":…,"baseline_window":{"since","until"},"comparison_window":{…},
//   "mean_shift":…,"variance_ratio":…,"significance":…},…], compact; a non-finite number as null.
std::string temporal_drift_rows_to_json(std::span<const TemporalDriftRow> rows);

// Count, mean (summed in list order) and two-pass sample variance of `values`.
WindowMoments moments_of(std::span<const double> values);

}  // namespace quarn::analytics

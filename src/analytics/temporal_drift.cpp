/*
 * Computes how scoring factors moved between two time windows and writes the resulting rows as
 * JSON. moments_of reduces a list of values to count, mean and variance, and drift_row compares
 * two such sets of moments, wherever they were counted. temporal_drift only forwards to the Store
 * on the engine's backend.
 */
#include "analytics/temporal_drift.hpp"

#include <algorithm>
#include <cmath>

#include "analytics/store.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace quarn::analytics {

using errors::ReadError;

// The comparisons with zero are strict, so a NaN variance gives 0 rather than a NaN ratio or
// significance.
TemporalDriftRow drift_row(const DriftFactor& factor, const FactorMoments& m, const TimeWindow& baseline,
                           const TimeWindow& comparison) {
  TemporalDriftRow row;
  // Only the view is copied, so the factor's text must outlive the row; the entries of
  // kDriftFactors do.
  row.deviation_metric = factor.metric;
  row.baseline_window = baseline;
  row.comparison_window = comparison;
  row.mean_shift = m.comparison.mean - m.baseline.mean;
  // The squared standard error of the shift. Raising a count of 0 to 1 avoids dividing by zero.
  // With means 0.5 and 0.8, variances 0.04 and 0.02 and counts 4 and 2, se2 is 0.01 + 0.01 = 0.02,
  // the ratio 0.5 and the significance 0.3 / 0.141, about 2.12.
  const double se2 = m.baseline.variance / static_cast<double>(std::max<std::int64_t>(m.baseline.n, 1)) +
                     m.comparison.variance / static_cast<double>(std::max<std::int64_t>(m.comparison.n, 1));
  row.variance_ratio = m.baseline.variance > 0.0 ? m.comparison.variance / m.baseline.variance : 0.0;
  row.significance = se2 > 0.0 ? row.mean_shift / std::sqrt(se2) : 0.0;
  return row;
}

WindowMoments moments_of(std::span<const double> values) {
  WindowMoments m;
  m.n = static_cast<std::int64_t>(values.size());
  // Leaves mean and variance at 0 instead of dividing by zero.
  if (values.empty()) return m;
  double sum = 0.0;
  for (double v : values) sum += v;
  m.mean = sum / static_cast<double>(values.size());
  if (values.size() < 2) return m;
  double squares = 0.0;
  for (double v : values) squares += (v - m.mean) * (v - m.mean);
  // Dividing by n - 1 is why a single value returns earlier. For 1, 2, 3 the mean is 2, the
  // squares sum to 2 and the variance is 1.
  m.variance = squares / static_cast<double>(values.size() - 1);
  return m;
}

Result<std::vector<TemporalDriftRow>, ReadError> temporal_drift(const engine::BackendDispatch& backend,
                                                               std::string_view agent_id_hash,
                                                               const TimeWindow& baseline,
                                                               const TimeWindow& comparison,
                                                               const std::optional<CallerScope>& scope) {
  return engine::with_store<Store>(backend, [&](auto& s) {
    return s.temporal_drift_in_scope(agent_id_hash, baseline, comparison, scope);
  });
}

std::string temporal_drift_rows_to_json(std::span<const TemporalDriftRow> rows) {
  std::string out = "[";
  for (const TemporalDriftRow& r : rows) {
    // Anything beyond the opening bracket means a row came before, so the first row gets no comma.
    if (out.size() > 1) out += ',';
    out += "{\"deviation_metric\":";
    json::write_string(out, r.deviation_metric);
    out += ",\"baseline_window\":";
    write_time_window(out, r.baseline_window);
    out += ",\"comparison_window\":";
    write_time_window(out, r.comparison_window);
    out += ",\"mean_shift\":";
    json::append_double_or_null(out, r.mean_shift);
    out += ",\"variance_ratio\":";
    json::append_double_or_null(out, r.variance_ratio);
    out += ",\"significance\":";
    json::append_double_or_null(out, r.significance);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace quarn::analytics

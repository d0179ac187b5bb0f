#include "analytics/temporal_drift.hpp"

#include <algorithm>
#include <cmath>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::analytics {

using errors::ReadError;
using errors::ReadFailure;

namespace {

// Welch's statistics of one factor, the same whichever backend counted it. The comparisons with
// zero are strict, so a NaN variance gives 0 rather than a NaN ratio or significance.
TemporalDriftRow drift_row(const DriftFactor& factor, const FactorMoments& m, const TimeWindow& baseline,
                           const TimeWindow& comparison) {
  TemporalDriftRow row;
  row.deviation_metric = factor.metric;
  row.baseline_window = baseline;
  row.comparison_window = comparison;
  row.mean_shift = m.comparison.mean - m.baseline.mean;
  const double se2 = m.baseline.variance / static_cast<double>(std::max<std::int64_t>(m.baseline.n, 1)) +
                     m.comparison.variance / static_cast<double>(std::max<std::int64_t>(m.comparison.n, 1));
  row.variance_ratio = m.baseline.variance > 0.0 ? m.comparison.variance / m.baseline.variance : 0.0;
  row.significance = se2 > 0.0 ? row.mean_shift / std::sqrt(se2) : 0.0;
  return row;
}

}  // namespace

WindowMoments moments_of(std::span<const double> values) {
  WindowMoments m;
  m.n = static_cast<std::int64_t>(values.size());
  if (values.empty()) return m;
  double sum = 0.0;
  for (double v : values) sum += v;
  m.mean = sum / static_cast<double>(values.size());
  if (values.size() < 2) return m;
  double squares = 0.0;
  for (double v : values) squares += (v - m.mean) * (v - m.mean);
  m.variance = squares / static_cast<double>(values.size() - 1);
  return m;
}

Result<std::vector<TemporalDriftRow>, ReadError> temporal_drift(const engine::BackendDispatch& backend,
                                                               std::string_view agent_id_hash,
                                                               const TimeWindow& baseline,
                                                               const TimeWindow& comparison,
                                                               const std::optional<CallerScope>& scope) {
  auto moments = engine::with_dialect(backend, [&]<class D>(D, auto& b) {
    return drift_steps::factor_moments(b, agent_id_hash, baseline, comparison, scope);
  });
  if (!moments) return fail(std::move(moments.error()));
  std::vector<TemporalDriftRow> rows;
  for (std::size_t i = 0; i < kDriftFactors.size(); ++i) {
    const FactorMoments& m = (*moments)[i];
    if (m.baseline.n == 0 || m.comparison.n == 0) continue;
    rows.push_back(drift_row(kDriftFactors[i], m, baseline, comparison));
  }
  return rows;
}

Result<std::vector<TemporalDriftRow>, ReadFailure> temporal_drift_for_caller(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
    std::string_view agent_id_hash, const TimeWindow& baseline, const TimeWindow& comparison,
    std::optional<std::string_view> caller) {
  // PostgreSQL would cut a bound text at U+0000 (a read for "a\0b" would read "a"): refused on
  // both backends before anything is looked up.
  if (text_contains_nul(agent_id_hash))
    return fail(ReadFailure(ReadError::invalid_argument("agent_id_hash must not contain U+0000")));
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  auto rows = temporal_drift(backend, agent_id_hash, baseline, comparison, *scope);
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  return std::move(*rows);
}

std::string temporal_drift_rows_to_json(std::span<const TemporalDriftRow> rows) {
  std::string out = "[";
  for (const TemporalDriftRow& r : rows) {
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

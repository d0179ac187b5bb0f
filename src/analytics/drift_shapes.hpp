// The temporal drift rows' JSON, declared for json/describe.hpp so the method reference can say
// what the text holds. temporal_drift_rows_to_json writes them by hand (their bytes are fixed), so
// this declaration only describes; a test holds it to real answers on both backends. Only the
// shape declarations beside the methods include this header.
#pragma once

#include <optional>
#include <string>

#include "analytics/temporal_drift.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "reads/shapes.hpp"

namespace quarn::analytics::shapes {

// A row as written: the metric one of the drift factors' names, a statistic that is not finite as
// null.
struct DriftMetric {};
struct TemporalDriftRow : analytics::TemporalDriftRow {
  DriftMetric metric;
  std::optional<double> mean_shift_or_null, variance_ratio_or_null, significance_or_null;
};

}  // namespace quarn::analytics::shapes

template <>
struct quarn::json::TypeWording<quarn::analytics::shapes::DriftMetric> {
  static std::string text(ShapeSet&) {
    const auto& f = quarn::analytics::kDriftFactors;
    return quarn::json::vocabulary_wording(std::size_t{0}, f.size() - 1, [&](std::size_t i) { return f[i].metric; });
  }
};

template <>
struct quarn::json::Describe<quarn::analytics::shapes::TemporalDriftRow> {
  using R = quarn::analytics::TemporalDriftRow;
  using T = quarn::analytics::shapes::TemporalDriftRow;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>("TemporalDriftRow", json::field("deviation_metric", &T::metric),
                                              json::field("baseline_window", &R::baseline_window),
                                              json::field("comparison_window", &R::comparison_window),
                                              json::field("mean_shift", &T::mean_shift_or_null, w),
                                              json::field("variance_ratio", &T::variance_ratio_or_null, w),
                                              json::field("significance", &T::significance_or_null, w));
};
template <>
struct quarn::json::WrittenOnly<quarn::analytics::shapes::TemporalDriftRow> : std::true_type {};

// The Engine method temporal_drift. Both windows are decoded before any store work (the baseline
// first, so when both are bad the baseline is reported); admission failures raise ValueError with
// their own text and every ReadError goes through the read mapping.
#include "analytics/drift_shapes.hpp"
#include "analytics/store.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "reads/shapes.hpp"

namespace quarn::ffi {

// The method table lives in a function-local static, so it is built on the first call and the
// returned span stays valid for the rest of the program. The names given to params are repeated in
// analytics_drift_shapes below, so renaming an argument means changing both places.
std::span<const MethodDef> analytics_drift_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "temporal_drift",
          "temporal_drift($self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)\n--\n\n"
          "Temporal drift between two windows for one agent.\nReturns JSON array of `TemporalDriftRow`.\n\n"
          "Each window is a TimeWindow ({\"since\", \"until\"} or [since, until], RFC 3339, half-open). For each "
          "of csdma_plausibility, dsdma_domain_alignment, idma_k_eff and idma_correlation_risk with values in "
          "both windows, one row: mean_shift (comparison mean minus baseline mean), variance_ratio (of the "
          "sample variances, 0 when the baseline's is 0) and significance (Welch t, 0 when its standard error "
          "is 0). Only JSON numbers in the payload count; an event inside both windows counts in both. "
          "caller_occurrence_key_id None reads as the anonymous caller (public scopes only).",
          params(str_arg("agent_id_hash"), str_arg("baseline_json"), str_arg("comparison_json"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view agent_id_hash, std::string_view baseline_json,
             std::string_view comparison_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // Each window is checked before the next step, so a bad window ends the call before
            // with_store is reached, and the dereferences inside the store lambda only ever see
            // decoded values.
            auto baseline = time_window_from_json(baseline_json);
            if (!baseline)
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "baseline TimeWindow decode: " + baseline.error().message()));
            auto comparison = time_window_from_json(comparison_json);
            if (!comparison)
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "comparison TimeWindow decode: " + comparison.error().message()));
            // The lambda takes the store as auto& because Store is a separate type for each
            // dialect; the same body must compile against both. The windows and the caller are
            // captured by reference, and an absent caller is passed on as an empty optional.
            auto rows = engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.temporal_drift(*federation::engine_directory(e), agent_id_hash, *baseline, *comparison, caller);
            });
            if (!rows) return fail(read_failure_to_pyerr(std::move(rows.error())));
            return analytics::temporal_drift_rows_to_json(*rows);
          }),
  };
  return k;
}

// Holds the function rather than its result, so the table's static is not built until something
// calls it.
const EngineMethodTables kRegistered{"analytics_drift", "trace analytics", analytics_drift_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Shapes are tied to methods and arguments by text alone. Both windows share the TimeWindow shape,
// and the result is an array because the method encodes a vector of rows.
void analytics_drift_shapes(MethodShapes& s) {
  s.takes<TimeWindow>("temporal_drift", "baseline_json")
      .takes<TimeWindow>("temporal_drift", "comparison_json")
      .returns<std::vector<analytics::shapes::TemporalDriftRow>>("temporal_drift");
}
}  // namespace
const EngineShapeTables kShapes{"analytics.drift", analytics_drift_shapes};

}  // namespace quarn::ffi

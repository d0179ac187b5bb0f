// The Engine method get_repository_statistics. The filter is decoded before any store work; a
// failed admission raises ValueError with its own text and every ReadError goes through the read
// mapping.
#include "aggregates/repository/shapes.hpp"
#include "aggregates/repository/statistics.hpp"
#include "aggregates/repository/store.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {

// The table is a function-local static, so the returned span stays valid after the call.
std::span<const MethodDef> repository_statistics_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "get_repository_statistics",
          "get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Statistics of the traces of a window as far as the caller may see them: totals, score "
          "distributions, conscience, action and fragility rates and a per-domain breakdown. filter_json is a "
          "RepositoryFilter ({\"window\": {...}, \"agent_id_hashes\", \"deployment_domains\", \"cohort_scope_in\", "
          "\"task_classes\", \"fragility_only\"}; the window is required). Returns the JSON-encoded "
          "`RepositoryStatistics`; a repeated request within 30 seconds gets the kept answer (`cache_hit` true).",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // Decoding comes first, so malformed JSON ends as a ValueError with the decoder's
            // message and neither the directory nor the backend is used.
            auto filter = aggregates::repository::repository_filter_from_json(filter_json);
            if (!filter)
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "RepositoryFilter JSON decode: " + filter.error().message()));
            federation::FederationDirectory& directory = *federation::engine_directory(e);
            // The generic lambda is compiled for the Store of each dialect, and with_store calls
            // it with the one that fits the engine's backend. It captures by reference, so the
            // filter and the directory must stay alive until the call returns, as they do here.
            auto stats = engine::with_store<aggregates::repository::Store>(
                e.backend(), [&](auto& s) { return s.statistics(directory, *filter, caller); });
            // Failed admission, refused arguments and statement errors all arrive in this one
            // error value, and the mapping picks the Python exception.
            if (!stats) return fail(read_failure_to_pyerr(std::move(stats.error())));
            return aggregates::repository::repository_statistics_to_json(*stats);
          }),
  };
  return k;
}

// Ties the method table to its group name and descriptive title through a function pointer, so the
// table is built when that function is first called.
const EngineMethodTables kRegistered{"repository_statistics", "scoring factors and repository statistics",
                                     repository_statistics_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The argument is described by the filter type itself, but the answer by the type in the shapes
// namespace, since the JSON nests its members in groups. The method name must match the one in the
// table above.
void aggregates_repository_shapes(MethodShapes& s) {
  s.takes<aggregates::repository::RepositoryFilter>("get_repository_statistics", "filter_json")
      .returns<aggregates::repository::shapes::RepositoryStatistics>("get_repository_statistics");
}
}  // namespace
const EngineShapeTables kShapes{"aggregates.repository", aggregates_repository_shapes};

}  // namespace quarn::ffi

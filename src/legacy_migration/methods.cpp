// Engine method of the legacy graph import.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "legacy_migration/import.hpp"
#include "legacy_migration/records.hpp"

namespace quarn::ffi {

std::span<const MethodDef> legacy_migration_methods() {
  // Static, because the function hands out a view of this array: the span stays valid after the
  // return, and the array is built once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "run_legacy_graph_migration",
          "run_legacy_graph_migration($self, options_json)\n--\n\n"
          "Absorb the legacy graph: read graph_nodes and graph_edges of the legacy agent schema (on PostgreSQL in "
          "the schema legacy_schema, by default \"public\"; on SQLite in the engine's own file) and rewrite each "
          "row into the graph store's nodes and edges through its typed writes. options_json is a JSON-encoded "
          "LegacyMigrationOptions {dry_run, attributes_cap_bytes, legacy_schema, stop_after_errors}, every field "
          "optional: \"{}\" gives safe defaults. Returns a JSON-encoded LegacyMigrationStats. Re-running is safe: "
          "rows the graph store already holds are skipped (expected_version 0 for nodes, the primary key for "
          "edges) and counted as already present.",
          params(str_arg("options_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            // Options that do not decode end the call here, before the backend is touched.
            auto options = decode_json_arg<legacy_migration::LegacyMigrationOptions>("LegacyMigrationOptions", text);
            if (!options) return fail(std::move(options.error()));
            // Only a failure of the whole call becomes a Python error here. Rows that failed one
            // by one are counts inside a successful report, so a caller has to look at its outcome
            // and errors as well.
            auto stats = table_store_answer(legacy_migration::run_legacy_graph_migration(e.backend(), *options));
            if (!stats) return fail(std::move(stats.error()));
            return legacy_migration::stats_to_json(*stats);
          }),
  };
  return k;
}

// Holds the function itself, not its result, so the method array is built when the function is
// first called and not while this object is initialised.
const EngineMethodTables kRegistered{"legacy_migration", "legacy graph import", legacy_migration_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and argument names repeat those of the method table as plain strings. The compiler
// does not compare the two, so a rename has to be made in both places.
void legacy_migration_shapes(MethodShapes& s) {
  s.takes<legacy_migration::LegacyMigrationOptions>("run_legacy_graph_migration", "options_json")
      .returns<legacy_migration::LegacyMigrationStats>("run_legacy_graph_migration");
}
}  // namespace
const EngineShapeTables kShapes{"legacy_migration", legacy_migration_shapes};

}  // namespace quarn::ffi

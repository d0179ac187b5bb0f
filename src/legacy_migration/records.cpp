/*
 * Settles the report's one-word outcome from its error and written-node counts, and encodes the
 * report as JSON.
 */
#include "legacy_migration/records.hpp"

namespace quarn::legacy_migration {

void legacy_migration_outcome(LegacyMigrationStats& stats) {
  if (stats.errors == 0) {
    stats.outcome = "ok";
  } else {
    // Written edges do not count: 0 nodes and 5 edges written with 1 error give "errors".
    stats.outcome = stats.nodes_written > 0 ? "partial" : "errors";
  }
}

std::string stats_to_json(const LegacyMigrationStats& stats) { return json::encode(stats); }

}  // namespace quarn::legacy_migration

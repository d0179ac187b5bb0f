// The PostgreSQL migration phase.
//
// Runs on a dedicated connection holding a session advisory lock, so that any number of processes opening the same
// database apply each migration exactly once: the first one applies, the others wait for the lock and then find
// nothing pending. Each pending migration runs in its own transaction together with its history row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/embedded_migrations.hpp"
#include "store/postgres/client.hpp"
#include "util/result.hpp"

namespace quarn::store::pg {

// The session advisory lock key of the migration phase ("qdz_migr" as eight bytes).
inline constexpr std::int64_t kMigrationLockKey = 0x71647A5F6D696772LL;
inline constexpr std::string_view kHistoryTable = "public.quarn_dizoziz_schema_history";
// When set to a file path, one line per applied migration is appended: version, name, milliseconds (tab-separated).
inline constexpr const char* kMigrationTimingLogEnv = "QUARN_DIZOZIZ_MIGRATION_TIMING_LOG";

struct MigrationOutcome {
  std::vector<int> applied;         // versions applied by this run, in order
  std::size_t already_applied = 0;  // embedded migrations found in the history
};

// Applies the pending migrations of `migrations` (any order; versions must be unique). Errors read
// "migration: {}" (a checksum mismatch, a failing migration, or a failure of the phase itself).
Result<MigrationOutcome, std::string> run_postgres_migrations(PgConnection& conn,
                                                              std::span<const EmbeddedMigration> migrations);

}  // namespace quarn::store::pg

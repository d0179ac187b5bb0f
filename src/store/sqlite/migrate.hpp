// The migration runner of the SQLite dialect.
//
// Applies the embedded migrations that the database has not yet recorded, in ascending version
// order, each in its own "BEGIN IMMEDIATE" transaction together with its history row (the SQL
// files hold no transaction statements). A recorded migration whose checksum differs from the
// embedded one stops the run before anything is applied. A failing migration is rolled back;
// those applied before it stay.
//
// History table quarn_dizoziz_schema_history: version (integer primary key), name, checksum
// (SHA-256 hex of the SQL), applied_at (UTC, RFC 3339 with microseconds), execution_ms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/embedded_migrations.hpp"
#include "store/sqlite/connection.hpp"
#include "util/result.hpp"

namespace quarn::store {

inline constexpr std::string_view kSchemaHistoryTable = "quarn_dizoziz_schema_history";
inline constexpr const char* kMigrationTimingLogEnv = "QUARN_DIZOZIZ_MIGRATION_TIMING_LOG";

// A failed migration phase. `message` is the detail; display() is "migration: {message}".
struct MigrationError {
  std::string message;
  std::string display() const { return "migration: " + message; }
};

struct SqliteMigrationOptions {
  // Appended with "{version}\t{name}\t{milliseconds}\n" per applied migration.
  std::optional<std::filesystem::path> timing_log;
};

struct SqliteMigrationReport {
  std::vector<int> applied;  // versions applied by this run, in order
  int already_applied = 0;   // embedded versions found recorded
};

// The timing-log path named by QUARN_DIZOZIZ_MIGRATION_TIMING_LOG, if set and not empty.
std::optional<std::filesystem::path> migration_timing_log_from_env();

Result<SqliteMigrationReport, MigrationError> run_sqlite_migrations(SqliteLease& lease,
                                                                    std::span<const EmbeddedMigration> migrations,
                                                                    const SqliteMigrationOptions& options = {});

}  // namespace quarn::store

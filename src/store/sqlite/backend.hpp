// SqliteBackend: the engine's SQLite database: one connection (shared by counted reference with
// the SQLite audit store), opened from a "sqlite:" connection string, booted and migrated.
//
// Connection strings:
//   "sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"  a private in-memory database
//   "sqlite://<rest>"        the database file <rest> ("sqlite:///abs/x.db" is "/abs/x.db",
//                            "sqlite://rel.db" is "rel.db"); a <rest> beginning "file:" is opened
//                            as an SQLite URI ("sqlite://file:x.db?mode=ro")
// A file database in WAL mode checkpoints its log on a background thread with a second connection
// (store/sqlite/checkpointer.hpp), never inside the writer's commit unless that thread falls behind;
// a log past kWalLimitBytes is emptied once readers let it, so it cannot grow without bound.
// Its file locks are open-file-description locks (store/sqlite/file_locks.hpp), installed by the
// first open: another SQLite library in the process is kept out as another process is.
// Open failures read "sqlite open: {}", "sqlite open in-memory: {}" or "sqlite migrations: {}"; a
// file that cannot take open-file-description locks, "sqlite open: open-file-description locks
// (F_OFD_SETLK) are not supported for this database file".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/common/query_cache.hpp"
#include "store/embedded_migrations.hpp"
#include "store/shared_slot.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/migrate.hpp"
#include "store/sqlite/transaction.hpp"
#include "util/result.hpp"

namespace quarn::federation::replication {
struct AdmissionGate;
}
namespace quarn::blobs {
class PerceptualHashMatcher;
}

namespace quarn::aggregates {
// The values of the two query caches each backend owns (src/aggregates): the scoring records of
// one request and one repository statistics record.
struct ScoringCacheValue;
struct RepositoryCacheValue;
}  // namespace quarn::aggregates

namespace quarn::maintenance {
// The foreign keys of the file's tables as the retention reach check last read them (src/maintenance).
struct SqliteForeignKeyGraph;
}

namespace quarn::store {

// A failed open; `message` is the full text ("sqlite open: unable to open database file").
struct SqliteOpenError {
  std::string message;
  const std::string& display() const { return message; }
};

// The busy wait of the engine's connection when the environment sets none: 30 s.
inline constexpr int kDefaultBusyTimeoutMs = 30000;
// The variable that sets that wait, in milliseconds (the engine reads it when it opens the file).
inline constexpr const char* kBusyTimeoutVariable = "QUARN_DIZOZIZ_SQLITE_BUSY_TIMEOUT_MS";

// The busy wait a value of kBusyTimeoutVariable gives: "+" and decimal digits up to 2147483647;
// no value, or any other text, gives kDefaultBusyTimeoutMs.
int busy_timeout_ms_from(const char* raw);

struct SqliteOpenOptions {
  // The connection's busy wait for another writer's lock, also while booting.
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  // The migrations to apply; nullopt: the embedded SQLite list.
  std::optional<std::span<const EmbeddedMigration>> migrations;
  // Where applied migrations are timed; nullopt: QUARN_DIZOZIZ_MIGRATION_TIMING_LOG.
  std::optional<std::filesystem::path> timing_log;
};

// The database a connection string names.
struct SqliteTarget {
  std::string file_name;  // ":memory:" for the in-memory forms
  bool in_memory = false;
  bool uri = false;  // file_name is an SQLite "file:" URI
};

// True exactly for "sqlite::memory:", "sqlite://:memory:" and "sqlite:///:memory:".
bool is_sqlite_memory_dsn(std::string_view dsn);

// The target of a "sqlite:" connection string, or the reason it names none.
Result<SqliteTarget, std::string> parse_sqlite_dsn(std::string_view dsn);

// The boot settings, run as one batch right after opening.
std::string sqlite_boot_pragmas(int busy_timeout_ms = kDefaultBusyTimeoutMs);

class SqliteBackend {
 public:
  // Inline payloads up to this many bytes are kept in the row; larger ones go to blob storage.
  static constexpr std::int64_t kInlineCap = 1048576;
  // WAL pages past which a file database checkpoints on its background thread, and past which the
  // committing call checkpoints itself because that thread has fallen behind.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kWriterCheckpointPages = 4000;
  // A file database's log: the size a restart of the log cuts the file to (`PRAGMA
  // journal_size_limit`, on every connection of the engine), and the size past which the
  // checkpoint thread empties it with TRUNCATE checkpoints as soon as no reader is left in it.
  static constexpr std::int64_t kWalLimitBytes = 16 * 1024 * 1024;
  // The longest a vacuum waits, after it, for readers to leave the log it has filled, so that the
  // log can be emptied before the call returns.
  static constexpr std::chrono::milliseconds kVacuumLogWait{5000};
  // The most a file database's page cache holds, in KiB (it grows only as pages are read).
  static constexpr int kFileCacheKib = 16384;

  static Result<std::shared_ptr<SqliteBackend>, SqliteOpenError> open(std::string_view dsn,
                                                                      const SqliteOpenOptions& options = {});

  // The connection, shared with whoever else needs it (the SQLite audit store).
  const std::shared_ptr<SqliteConnection>& connection() const { return connection_; }
  Result<SqliteLease, SqliteError> lock() const { return connection_->lock(); }
  // After a vacuum: empties a file database's log, waiting up to kVacuumLogWait for readers to
  // leave it (SqliteConnection::empty_log); true when it is empty. Call without the lease held.
  bool empty_log_after_vacuum() const { return connection_->empty_log(kVacuumLogWait); }

  bool in_memory() const { return target_.in_memory; }
  const SqliteTarget& target() const { return target_; }
  // What the migration phase of open() did.
  const SqliteMigrationReport& migrations() const { return migrations_; }
  // The host's trust admission gate and content matcher; both empty when the backend opens.
  SharedSlot<federation::replication::AdmissionGate>& admission_gate() const { return admission_gate_; }
  SharedSlot<blobs::PerceptualHashMatcher>& matcher() const { return matcher_; }
  // The query caches of the scoring aggregates and the repository statistics, made empty with
  // the backend and dropped with it.
  QueryCache<aggregates::ScoringCacheValue>& scoring_cache() const { return scoring_cache_; }
  QueryCache<aggregates::RepositoryCacheValue>& repository_cache() const { return repository_cache_; }
  // The retention reach check's copy of the file's foreign keys, with the schema version it was
  // read at; empty when the backend opens.
  SharedSlot<maintenance::SqliteForeignKeyGraph>& foreign_key_graph() const { return foreign_key_graph_; }

  SqliteBackend(SqliteTarget target, std::shared_ptr<SqliteConnection> connection, SqliteMigrationReport report)
      : target_(std::move(target)), connection_(std::move(connection)), migrations_(std::move(report)) {}

 private:
  SqliteTarget target_;
  std::shared_ptr<SqliteConnection> connection_;
  SqliteMigrationReport migrations_;
  mutable SharedSlot<federation::replication::AdmissionGate> admission_gate_;
  mutable SharedSlot<blobs::PerceptualHashMatcher> matcher_;
  mutable QueryCache<aggregates::ScoringCacheValue> scoring_cache_;
  mutable QueryCache<aggregates::RepositoryCacheValue> repository_cache_;
  mutable SharedSlot<maintenance::SqliteForeignKeyGraph> foreign_key_graph_;
};

}  // namespace quarn::store

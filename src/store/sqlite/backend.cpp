#include "store/sqlite/backend.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "store/common/time.hpp"
#include "store/dsn.hpp"
#include "store/sqlite/file_locks.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::store {

bool is_sqlite_memory_dsn(std::string_view dsn) {
  const auto parsed = parse_dsn(dsn);
  return parsed && parsed->kind == BackendKind::Sqlite && parsed->in_memory;
}

namespace {

// quarn_instant_micros(value): a stored time text read by the engine's own time reader (RFC 3339,
// or SQLite's "YYYY-MM-DD HH:MM:SS[.fff]" read as UTC) as microseconds since the epoch; NULL for a
// value that is no text or no time. Comparing instants this way keeps the microseconds (julianday
// keeps milliseconds) and never orders a text by its characters.
void instant_micros(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  auto t = parse_db_datetime(std::string_view(text, static_cast<std::size_t>(n)));
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int64(ctx, t->time_since_epoch().count());
}

}  // namespace

Result<SqliteTarget, std::string> parse_sqlite_dsn(std::string_view dsn) {
  const auto parsed = parse_dsn(dsn);
  if (!parsed || parsed->kind != BackendKind::Sqlite) {
    return fail(std::string("connection string does not begin with \"sqlite://\""));
  }
  if (parsed->in_memory) return SqliteTarget{":memory:", true, false};
  const std::string_view rest = parsed->rest;
  if (rest.empty()) return fail(std::string("connection string names no database file"));
  // SQLite would cut the name at a NUL and open another file.
  if (rest.find('\0') != std::string_view::npos) return fail(std::string("database file name contains NUL"));
  return SqliteTarget{std::string(rest), false, rest.starts_with("file:")};
}

int busy_timeout_ms_from(const char* raw) {
  if (!raw) return kDefaultBusyTimeoutMs;
  std::string_view text = raw;
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return kDefaultBusyTimeoutMs;
  std::int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBusyTimeoutMs;
    ms = ms * 10 + (c - '0');
  }
  return ms > std::numeric_limits<int>::max() ? kDefaultBusyTimeoutMs : static_cast<int>(ms);
}

std::string sqlite_boot_pragmas(int busy_timeout_ms) {
  return fmt::concat(
      "PRAGMA foreign_keys = ON;"
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA busy_timeout = ",
      busy_timeout_ms, ";");
}

namespace {

// The pauses between two tries of the boot batch that another connection kept from running; the
// last one repeats.
constexpr std::chrono::milliseconds kBootRetryPauses[] = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

// The boot batch, tried again while another connection keeps it from running, for as long as the
// busy wait. Processes that open a new file together all switch it to WAL: the switch starts a
// write on a connection that already reads the file, and where another opener is doing the same,
// SQLite answers "database is locked" at once instead of calling the busy handler (each would wait
// for the other's read lock). The failed switch leaves nothing behind, and the batch is the same
// whichever connection ran it first, so trying it again, once the other opener is through, is the
// whole remedy.
Result<void, SqliteError> run_boot_pragmas(SqliteLease& lease, int busy_timeout_ms) {
  const std::string batch = sqlite_boot_pragmas(busy_timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (std::size_t failures = 0;; ++failures) {
    auto ran = lease.execute_batch(batch);
    if (ran || !ran.error().is_busy()) return ran;
    const auto pause = kBootRetryPauses[std::min(failures, std::size(kBootRetryPauses) - 1)];
    if (std::chrono::steady_clock::now() + pause > deadline) return ran;
    std::this_thread::sleep_for(pause);
  }
}

// A file database in WAL mode checkpoints on a thread of its own instead of inside the commit that
// crosses the threshold (checkpointer.hpp). In-memory databases (and a file whose journal could not
// be switched to WAL) keep SQLite's own behaviour.
void start_background_checkpoints(SqliteConnection& connection, SqliteLease& lease, const SqliteTarget& target) {
  if (target.in_memory) return;
  auto mode = lease.query_one("PRAGMA journal_mode", [](SqliteRow& row) { return row.text(0); });
  if (!mode || *mode != "wal") return;
  auto page_size = lease.query_one("PRAGMA page_size", [](SqliteRow& row) { return row.i64(0); });
  if (!page_size || *page_size <= 0) return;
  SqliteCheckpointer::Options options;
  options.background_pages = SqliteBackend::kCheckpointPages;
  options.writer_pages = SqliteBackend::kWriterCheckpointPages;
  // A frame of the log is a page and its 24-byte header.
  options.truncate_pages = static_cast<int>(SqliteBackend::kWalLimitBytes / (*page_size + 24));
  options.synchronous = 1;  // NORMAL, as sqlite_boot_pragmas() sets it
  options.journal_size_limit = SqliteBackend::kWalLimitBytes;
  connection.use_checkpointer(std::make_unique<SqliteCheckpointer>(target.file_name, target.uri, options));
}

}  // namespace

Result<std::shared_ptr<SqliteBackend>, SqliteOpenError> SqliteBackend::open(std::string_view dsn,
                                                                            const SqliteOpenOptions& options) {
  bool memory_form = is_sqlite_memory_dsn(dsn);
  auto open_failed = [&](std::string_view detail) {
    return fail(SqliteOpenError{fmt::concat(memory_form ? "sqlite open in-memory: " : "sqlite open: ", detail)});
  };

  auto target = parse_sqlite_dsn(dsn);
  if (!target) return open_failed(target.error());

  // SQLite's initialisation puts the file lock table beneath its unix VFS (file_locks.hpp). A file
  // database opens only with it in place: without it another SQLite library in this process could
  // take the file from under the engine.
  auto file_locks = install_sqlite_file_locks();
  if (!file_locks && !target->in_memory) return open_failed(file_locks.error());

  // SQLite's own mutex is off: SqliteConnection serialises every use of the handle.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  (void)took_unsupported_lock_refusal();
  int rc = sqlite3_open_v2(target->file_name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = took_unsupported_lock_refusal() ? std::string(kUnsupportedFileLocks)
                         : db                             ? std::string(sqlite3_errmsg(db))
                                                          : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return open_failed(detail);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_create_function_v2(db, "quarn_instant_micros", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, &instant_micros, nullptr, nullptr, nullptr);
  // Plans never depend on bound values. Without this, a statement whose LIMIT (or LIKE pattern) is a
  // parameter is marked for re-preparation on every new binding, so a cached listing statement would be
  // compiled again for each page it serves.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  // The busy wait is in force before the batch, so switching the journal mode also waits for a
  // writer in another process instead of failing at once.
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  auto connection = std::make_shared<SqliteConnection>(db);

  auto lease = connection->lock();
  if (!lease) return open_failed(lease.error().display());
  if (auto r = run_boot_pragmas(*lease, options.busy_timeout_ms); !r) return open_failed(r.error().display());

  // A file database's page cache may grow to kFileCacheKib (SQLite's default is 2 MiB): the inner
  // pages of the larger tables' indexes then stay in memory, and a lookup deep in a large table
  // reads one leaf page from the file instead of most of its path. The cache grows only as pages are
  // read. An in-memory database's pages are the database itself and keep SQLite's setting.
  // Its log is cut back to kWalLimitBytes whenever this connection restarts it; without the limit
  // the file keeps the largest size it ever reached (one VACUUM writes the whole database into it).
  if (!target->in_memory) {
    if (auto r = lease->execute_batch(fmt::concat("PRAGMA cache_size = -", kFileCacheKib,
                                                  "; PRAGMA journal_size_limit = ", kWalLimitBytes, ";"));
        !r) {
      return open_failed(r.error().display());
    }
  }

  auto migrations = options.migrations.value_or(sqlite_migrations());
  SqliteMigrationOptions migration_options{options.timing_log ? options.timing_log : migration_timing_log_from_env()};
  auto report = run_sqlite_migrations(*lease, migrations, migration_options);
  if (!report) return fail(SqliteOpenError{fmt::concat("sqlite migrations: ", report.error().display())});
  start_background_checkpoints(*connection, *lease, *target);
  lease->unlock();

  log::debug(log::kStore, "sqlite database opened",
             {{"in_memory", target->in_memory}, {"applied_migrations", static_cast<unsigned long>(report->applied.size())}});
  return std::make_shared<SqliteBackend>(std::move(*target), std::move(connection), std::move(*report));
}

}  // namespace quarn::store

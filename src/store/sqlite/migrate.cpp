/*
 * Brings a database up to the embedded migrations over one held lease, in two passes. The first
 * reads the history table into a map and compares checksums without changing any migration's
 * schema. The second applies what the map lacks, and looks at the history again under the write
 * lock because the map is only a snapshot. SQL and history row share a transaction, so a rerun
 * after a failure resumes at the first migration that did not commit. Logging and timing follow
 * the commit and cannot undo it.
 */
#include "store/sqlite/migrate.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "util/fmt.hpp"
#include "store/sqlite/transaction.hpp"
#include "util/log.hpp"

namespace quarn::store {

namespace {

// IF NOT EXISTS lets each run issue this again, and the primary key refuses a second row for the
// same version.
constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS quarn_dizoziz_schema_history ("
    "version INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "checksum TEXT NOT NULL, "
    "applied_at TEXT NOT NULL, "
    "execution_ms INTEGER NOT NULL)";
constexpr std::string_view kSelectHistory = "SELECT version, checksum FROM quarn_dizoziz_schema_history";
constexpr std::string_view kSelectOne = "SELECT checksum FROM quarn_dizoziz_schema_history WHERE version = ?1";
constexpr std::string_view kInsertHistory =
    "INSERT INTO quarn_dizoziz_schema_history (version, name, checksum, applied_at, execution_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

using fmt::concat;

// Pads the version to at least three digits: 7 with the name init gives "V007__init", while 1234
// stays "V1234". The size test also keeps the unsigned subtraction from wrapping.
std::string label(const EmbeddedMigration& m) {
  std::string number = std::to_string(m.version);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return concat("V", number, "__", m.name);
}

std::string utc_now_rfc3339() {
  // Flooring twice leaves the fraction between 0 and 999999, so six digits always hold it.
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = (now - seconds).count();
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

MigrationError checksum_mismatch(const EmbeddedMigration& m, std::string_view stored) {
  return MigrationError{concat("checksum mismatch for ", label(m), ": recorded ", stored, ", embedded ", m.checksum)};
}

}  // namespace

std::optional<std::filesystem::path> migration_timing_log_from_env() {
  const char* path = std::getenv(kMigrationTimingLogEnv);
  // An empty variable counts as unset, so it never becomes an empty path.
  if (!path || !*path) return std::nullopt;
  return std::filesystem::path(path);
}

Result<SqliteMigrationReport, MigrationError> run_sqlite_migrations(SqliteLease& lease,
                                                                    std::span<const EmbeddedMigration> migrations,
                                                                    const SqliteMigrationOptions& options) {
  // Versions must rise strictly: 1, 5 passes, while 3, 3 and 4, 2 are refused before the database
  // is touched. An empty or one-element list skips the loop.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return fail(MigrationError{
          concat("migrations out of order: ", label(migrations[i]), " after ", label(migrations[i - 1]))});
    }
  }

  // Runs ahead of the per-migration transactions, so the table remains even when the first
  // migration fails.
  if (auto r = lease.execute(kCreateHistory); !r) {
    return fail(MigrationError{concat("create ", kSchemaHistoryTable, ": ", r.error().display())});
  }

  // Every recorded checksum is checked before anything runs: a database written from other SQL
  // is refused as a whole.
  std::map<std::int64_t, std::string> recorded;
  auto scan = lease.for_each(kSelectHistory, [&](SqliteRow& row) -> Result<void, SqliteError> {
    auto version = row.i64(0);
    if (!version) return fail(std::move(version.error()));
    auto checksum = row.text(1);
    if (!checksum) return fail(std::move(checksum.error()));
    recorded.emplace(*version, std::move(*checksum));
    return {};
  });
  if (!scan) return fail(MigrationError{concat("read ", kSchemaHistoryTable, ": ", scan.error().display())});

  SqliteMigrationReport report;
  // The loop walks the embedded list, so a recorded version that is not embedded is passed over:
  // with 1 and 9 recorded and 1 and 2 embedded, 1 is compared and 2 is applied later.
  for (const auto& m : migrations) {
    auto it = recorded.find(m.version);
    if (it == recorded.end()) continue;
    if (it->second != m.checksum) return fail(checksum_mismatch(m, it->second));
    ++report.already_applied;
  }

  // Opened at the first applied migration, so a run with nothing to apply creates no file.
  std::optional<std::ofstream> timing;
  for (const auto& m : migrations) {
    if (recorded.contains(m.version)) continue;

    // Scoped to one iteration: each return or continue below drops it uncommitted, and the lock is
    // released before the next migration begins.
    auto tx = lease.begin(SqliteTxMode::Immediate);
    if (!tx) return fail(MigrationError{concat(label(m), ": begin: ", tx.error().display())});

    // Another process may have applied it since the scan; the write lock is ours now.
    auto again = lease.query_optional(kSelectOne, [](SqliteRow& row) { return row.text(0); }, m.version);
    if (!again) return fail(MigrationError{concat(label(m), ": ", again.error().display())});
    // The outer layer is the query's success, the inner one whether a row exists, so the checksum
    // itself is two dereferences away.
    if (*again) {
      if (**again != m.checksum) return fail(checksum_mismatch(m, **again));
      ++report.already_applied;
      continue;  // the transaction's drop ends it
    }

    // The steady clock is unaffected by wall-clock changes. The time covers the migration's SQL
    // alone, without the history insert or commit, and is cut to whole milliseconds: 1.9 ms is
    // recorded as 1.
    auto started = std::chrono::steady_clock::now();
    if (auto r = lease.execute_batch(m.sql); !r) {
      return fail(MigrationError{concat(label(m), " failed: ", r.error().display())});
    }
    auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    auto recorded_row = lease.execute(kInsertHistory, m.version, m.name, m.checksum, utc_now_rfc3339(),
                                      static_cast<std::int64_t>(elapsed_ms));
    if (!recorded_row) {
      return fail(MigrationError{concat(label(m), ": record history: ", recorded_row.error().display())});
    }
    if (auto c = tx->commit(); !c) {
      return fail(MigrationError{concat(label(m), ": commit: ", c.error().display())});
    }
    // Reported only after the commit, so the list holds no version that was rolled back.
    report.applied.push_back(m.version);
    log::info(log::kStore, "applied migration",
              {{"version", m.version}, {"name", m.name}, {"execution_ms", static_cast<long long>(elapsed_ms)}});

    if (options.timing_log) {
      if (!timing) {
        timing.emplace(*options.timing_log, std::ios::app);
        // A stream that failed to open stays in the optional, so the warning appears once and
        // later migrations skip the write.
        if (!*timing) {
          log::warn(log::kStore, "migration timing log cannot be opened",
                    {{"path", options.timing_log->string()}});
        }
      }
      if (*timing) *timing << m.version << '\t' << m.name << '\t' << elapsed_ms << '\n' << std::flush;
    }
  }
  return report;
}

}  // namespace quarn::store

/*
 * Brings a database up to the embedded migrations by comparing their versions and checksums with a
 * history table and running the scripts that have no row there. The entry point takes the advisory
 * lock, hands over to run_locked, and attempts the unlock whether that succeeded or not. Inside,
 * the list is sorted and checked for duplicates before any SQL runs, then the history is read once
 * and each migration is either verified or applied. Script and history row commit together, so a
 * failed run keeps the migrations before it and the next run resumes there.
 */
#include "store/postgres/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "util/log.hpp"

namespace quarn::store::pg {
namespace {

constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS public.quarn_dizoziz_schema_history ("
    " version integer PRIMARY KEY,"
    " name text NOT NULL,"
    " checksum text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now(),"
    " execution_ms integer NOT NULL)";
constexpr std::string_view kSelectHistory =
    "SELECT version, checksum FROM public.quarn_dizoziz_schema_history ORDER BY version";
constexpr std::string_view kInsertHistory =
    "INSERT INTO public.quarn_dizoziz_schema_history (version, name, checksum, applied_at, execution_ms)"
    " VALUES ($1, $2, $3, now(), $4)";
constexpr std::string_view kLock = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock($1)";

// Pads the version to at least three digits: version 7 named "init" gives "V007__init", while 1234
// keeps all four digits. Even the longest int fits the 16 bytes.
std::string label(const EmbeddedMigration& m) {
  char num[16];
  std::snprintf(num, sizeof num, "V%03d__", m.version);
  return num + std::string(m.name);
}

std::string err(std::string_view what) { return "migration: " + std::string(what); }

// Best effort: it is called after the commit, so a file that cannot be opened costs only a warning
// and never fails the migration.
void append_timing(int version, std::string_view name, long long ms) {
  const char* path = std::getenv(kMigrationTimingLogEnv);
  if (path == nullptr || *path == '\0') return;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) {
    log::warn(log::kStore, "cannot open the migration timing log", {{"path", path}});
    return;
  }
  const std::string line = std::to_string(version) + "\t" + std::string(name) + "\t" + std::to_string(ms) + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// Expects the caller to hold the advisory lock; the history is read only once, so another runner
// working at the same time would go unnoticed.
Result<MigrationOutcome, std::string> run_locked(PgConnection& conn, std::span<const EmbeddedMigration> migrations) {
  std::vector<const EmbeddedMigration*> ordered;
  ordered.reserve(migrations.size());
  for (const auto& m : migrations) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->version < b->version; });
  // Sorting has put equal versions side by side, so comparing neighbours is enough: 3, 1, 3
  // becomes 1, 3, 3 and fails on the last pair.
  for (std::size_t i = 1; i < ordered.size(); ++i)
    if (ordered[i]->version == ordered[i - 1]->version)
      return fail(err("duplicate migration version " + std::to_string(ordered[i]->version)));

  if (auto r = conn.batch_execute(kCreateHistory); !r) return fail(err("history table: " + r.error().display));

  std::map<int, std::string> history;
  {
    auto rows = conn.query(kSelectHistory);
    if (!rows) return fail(err("history table: " + rows.error().display));
    for (const PgRow& row : *rows) {
      auto version = row.i32("version");
      auto checksum = row.text("checksum");
      if (!version) return fail(err("history table: " + version.error().display));
      if (!checksum) return fail(err("history table: " + checksum.error().display));
      history.emplace(*version, std::move(*checksum));
    }
  }

  MigrationOutcome out;
  for (const EmbeddedMigration* m : ordered) {
    // Membership decides, not the highest applied version: with 1 and 3 in the history, an
    // embedded 2 still runs. History rows without an embedded counterpart are ignored.
    if (auto it = history.find(m->version); it != history.end()) {
      if (it->second != m->checksum)
        return fail(err("checksum mismatch for " + label(*m) + ": applied " + it->second + ", embedded " +
                       std::string(m->checksum)));
      ++out.already_applied;
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    // Scoped to one iteration, so every early return below drops the open transaction, which rolls
    // it back before the caller tries to unlock.
    auto tx = conn.begin();
    if (!tx) return fail(err(label(*m) + ": " + tx.error().display));
    if (auto r = conn.batch_execute(m->sql); !r) return fail(err(label(*m) + ": " + r.error().display));
    // The runner owns the transaction; a migration that commits or rolls back on its own would leave its history
    // row outside of it.
    if (conn.tx_state() != PgConnection::TxState::InTransaction)
      return fail(err(label(*m) + ": ends the runner's transaction (COMMIT or ROLLBACK in the migration)"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The column is a 32-bit integer, so longer durations are capped there; the timing file and
    // the log get the full value.
    const auto ms32 = static_cast<std::int32_t>(std::min<long long>(ms.count(), INT32_MAX));
    if (auto r = tx->execute(kInsertHistory, {int4(m->version), text(m->name), text(m->checksum), int4(ms32)}); !r)
      return fail(err(label(*m) + ": " + r.error().display));
    if (auto r = tx->commit(); !r) return fail(err(label(*m) + ": " + r.error().display));
    append_timing(m->version, m->name, ms.count());
    log::info(log::kStore, "applied migration", {{"version", m->version}, {"name", std::string(m->name)},
                                                 {"ms", static_cast<long long>(ms.count())}});
    out.applied.push_back(m->version);
  }
  return out;
}

}  // namespace

Result<MigrationOutcome, std::string> run_postgres_migrations(PgConnection& conn,
                                                              std::span<const EmbeddedMigration> migrations) {
  // Waits, without a time-out, for another process's migration phase to finish.
  if (auto r = conn.query_one(kLock, {int8(kMigrationLockKey)}); !r)
    return fail(err("advisory lock: " + r.error().display));
  auto out = run_locked(conn, migrations);
  // The lock is a session lock: it survives the migration transactions and goes with the connection at the latest.
  if (auto r = conn.query_one(kUnlock, {int8(kMigrationLockKey)}); !r && out)
    log::warn(log::kStore, "advisory unlock failed", {{"error", r.error().display}});
  return out;
}

}  // namespace quarn::store::pg

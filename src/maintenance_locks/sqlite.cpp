// The maintenance locks on SQLite: locked_at is SQLite's own clock ("YYYY-MM-DD HH:MM:SS.SSS",
// UTC) and the stale test compares Julian days, one 'now' for the whole statement. The
// acquisition runs in BEGIN IMMEDIATE, so no other writer comes between its decision and the row
// it reads back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "maintenance_locks/bodies.hpp"
#include "maintenance_locks/columns.hpp"
#include "maintenance_locks/errors.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::maintenance_locks {

constexpr std::array<store::rows::Step, 7> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 7>{"lock_key",          "locked_by",      fetch("locked_at"),
                                          "lock_timeout_seconds", fetch("metadata"), finish("locked_at"),
                                          finish("metadata")};
}();

template <>
struct LockSql<engine::SqliteDialect> : store::rows::SqliteTable<errors::domain::kMaintenanceLocks>,
                                        store::rows::SqliteRowsOf<kLockRow, kReadSteps> {
  // Every step's failure in the lock store's own words (errors.hpp), not the table stores'.
  static errors::TableStoreError map_failure(const store::SqliteFailure& f) {
    return map_lock_sqlite_error(f.op, sqlite_failure(f.cause));
  }
  static Result<Session, errors::TableStoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  static constexpr std::string_view kOpAcquireBegin = "try_acquire_lock begin";
  static constexpr store::StepNames kOpAcquire = store::StepNames::same("try_acquire_lock upsert");
  static constexpr std::string_view kOpAcquireCommitNoop = "try_acquire_lock commit-noop";
  static constexpr store::StepNames kOpAcquireReadback = store::StepNames::same("try_acquire_lock readback", true);
  static constexpr std::string_view kOpAcquireCommit = "try_acquire_lock commit";
  static constexpr store::StepNames kOpRelease = store::StepNames::same("release_lock exec");
  static constexpr store::StepNames kOpGet = store::StepNames::same("get_lock query");

  static constexpr std::string_view kSqlAcquire =
      "INSERT INTO quarnvorn_maintenance_locks (" LOCK_COLUMNS
      ") VALUES (?1, ?2, datetime('now', 'subsec'), ?3, ?4) "
      "ON CONFLICT (lock_key) DO UPDATE SET locked_by            = excluded.locked_by, "
      "locked_at            = excluded.locked_at, lock_timeout_seconds = excluded.lock_timeout_seconds, "
      "metadata             = excluded.metadata "
      "WHERE quarnvorn_maintenance_locks.locked_by IS NULL OR quarnvorn_maintenance_locks.locked_at IS NULL "
      "OR quarnvorn_maintenance_locks.locked_by = excluded.locked_by "
      "OR julianday('now') > julianday(quarnvorn_maintenance_locks.locked_at) + "
      "(quarnvorn_maintenance_locks.lock_timeout_seconds / 86400.0)";
  static constexpr std::string_view kSqlRelease =
      "UPDATE quarnvorn_maintenance_locks SET locked_by = NULL, locked_at = NULL WHERE lock_key = ?1 AND locked_by = ?2";
  static constexpr std::string_view kSqlGet =
      "SELECT " LOCK_COLUMNS " FROM quarnvorn_maintenance_locks WHERE lock_key = ?1";

  // Inside BEGIN IMMEDIATE: the upsert, then, when it changed the row, the row read back. An upsert
  // that changed nothing (another holder keeps the lock) commits under a name of its own. A
  // failure, or a COMMIT that leaves the transaction open, rolls back.
  template <class Metadata>
  static Result<std::optional<MaintenanceLock>, errors::TableStoreError> acquire(Session& s, std::string_view lock_key,
                                                                                 std::string_view locked_by,
                                                                                 std::int32_t timeout_seconds,
                                                                                 const Metadata& metadata) {
    using Won = Result<std::optional<MaintenanceLock>, errors::TableStoreError>;
    return s.transaction(
        kOpAcquireBegin, [](const Won& won) { return *won ? kOpAcquireCommit : kOpAcquireCommitNoop; },
        [&](Session& tx) -> Won {
          auto changed = tx.exec(kOpAcquire, kSqlAcquire, lock_key, locked_by, timeout_seconds, metadata);
          if (!changed) return fail(std::move(changed.error()));
          if (*changed == 0) return std::optional<MaintenanceLock>{};
          auto row = tx.required(kOpAcquireReadback, kSqlGet, decode, lock_key);
          if (!row) return fail(std::move(row.error()));
          return std::optional<MaintenanceLock>(std::move(*row));
        });
  }
};

static_assert(store::rows::lists_columns(kLockRow.columns, LOCK_COLUMNS), "the select list is the described columns");

#undef LOCK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::maintenance_locks

// The maintenance locks on SQLite: locked_at is SQLite's own clock ("YYYY-MM-DD HH:MM:SS.SSS",
// UTC) and the stale test compares Julian days, one 'now' for the whole statement. The
// acquisition runs in BEGIN IMMEDIATE, so no other writer comes between its decision and the row
// it answers.
#include <array>
#include <string>

#include "maintenance_locks/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "maintenance_locks/columns.hpp"

namespace quarn::maintenance_locks {
namespace {

}  // namespace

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
  static constexpr std::string_view kOpAcquireBegin = "try_acquire_lock begin";
  static constexpr std::string_view kOpAcquire = "try_acquire_lock upsert";
  static constexpr std::string_view kOpAcquireCommit = "try_acquire_lock commit";
  static constexpr std::string_view kOpRelease = "release_lock exec";
  static constexpr std::string_view kOpGet = "get_lock query";

  static constexpr std::string_view kSqlAcquire =
      "INSERT INTO quarnvorn_maintenance_locks (" LOCK_COLUMNS ") VALUES (?1, ?2, datetime('now', 'subsec'), ?3, ?4) "
      "ON CONFLICT (lock_key) DO UPDATE SET locked_by = excluded.locked_by, locked_at = excluded.locked_at, "
      "lock_timeout_seconds = excluded.lock_timeout_seconds, metadata = excluded.metadata "
      "WHERE quarnvorn_maintenance_locks.locked_by IS NULL OR quarnvorn_maintenance_locks.locked_at IS NULL "
      "OR quarnvorn_maintenance_locks.locked_by = excluded.locked_by "
      "OR julianday('now') > julianday(quarnvorn_maintenance_locks.locked_at) + "
      "(quarnvorn_maintenance_locks.lock_timeout_seconds / 86400.0) RETURNING " LOCK_COLUMNS;
  static constexpr std::string_view kSqlRelease =
      "UPDATE quarnvorn_maintenance_locks SET locked_by = NULL, locked_at = NULL WHERE lock_key = ?1 AND locked_by = ?2";
  static constexpr std::string_view kSqlGet =
      "SELECT " LOCK_COLUMNS " FROM quarnvorn_maintenance_locks WHERE lock_key = ?1";

  template <class F>
  static auto acquire_scope(Session& s, F&& fn) {
    return s.transaction(kOpAcquireBegin, kOpAcquireCommit, std::forward<F>(fn));
  }
};

static_assert(store::rows::lists_columns(kLockRow.columns, LOCK_COLUMNS), "the select list is the described columns");

#undef LOCK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::maintenance_locks

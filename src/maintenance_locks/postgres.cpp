// The maintenance locks on PostgreSQL: NOW() (the statement's transaction start) both stamps the
// hold and judges staleness. The ON CONFLICT branch locks the existing row before it evaluates the
// condition, so of several racers for a free or stale lock one wins.
#include <array>
#include <string>

#include "maintenance_locks/bodies.hpp"
#include "maintenance_locks/columns.hpp"
#include "maintenance_locks/errors.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"

namespace quarn::maintenance_locks {
namespace {

namespace pg = store::pg;

}  // namespace

constexpr std::array<std::string_view, 5> kReadOrder = {"lock_key", "locked_by", "locked_at",
                                                        "lock_timeout_seconds", "metadata"};

template <>
struct LockSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kMaintenanceLocks>,
                                          store::rows::PgRowsOf<kLockRow, kReadOrder> {
  // Every statement's failure in the lock store's own words (errors.hpp), not the table stores'.
  static errors::TableStoreError map_failure(const pg::PgFailure& f) {
    return map_lock_pg_error(f.op, pg_failure(f.cause));
  }
  // One checkout, whose failure is "pool: <message>".
  static Result<Session, errors::TableStoreError> open(Backend& b, std::string_view = {}) {
    return Session::checkout(b, &map_failure, "pool");
  }

  static constexpr std::string_view kOpAcquireBegin = "try_acquire_lock";
  static constexpr std::string_view kOpAcquire = "try_acquire_lock";
  static constexpr std::string_view kOpRelease = "release_lock";
  static constexpr std::string_view kOpGet = "get_lock";

  static constexpr std::string_view kSqlAcquire =
      "INSERT INTO quarnvorn.maintenance_locks (" LOCK_COLUMNS ") VALUES ($1, $2, NOW(), $3, $4) "
      "ON CONFLICT (lock_key) DO UPDATE SET locked_by            = EXCLUDED.locked_by, "
      "locked_at            = EXCLUDED.locked_at, lock_timeout_seconds = EXCLUDED.lock_timeout_seconds, "
      "metadata             = EXCLUDED.metadata "
      "WHERE quarnvorn.maintenance_locks.locked_by IS NULL OR quarnvorn.maintenance_locks.locked_at IS NULL "
      "OR quarnvorn.maintenance_locks.locked_by = EXCLUDED.locked_by "
      "OR quarnvorn.maintenance_locks.locked_at + (quarnvorn.maintenance_locks.lock_timeout_seconds * interval '1 second') "
      "< NOW() RETURNING " LOCK_COLUMNS;
  static constexpr std::string_view kSqlRelease =
      "UPDATE quarnvorn.maintenance_locks SET locked_by = NULL, locked_at = NULL WHERE lock_key = $1 AND locked_by = $2";
  static constexpr std::string_view kSqlGet =
      "SELECT " LOCK_COLUMNS " FROM quarnvorn.maintenance_locks WHERE lock_key = $1";

  // One statement, no transaction of its own: the row it wrote comes back through RETURNING, and
  // no row means that another holder keeps the lock.
  template <class Metadata>
  static Result<std::optional<MaintenanceLock>, errors::TableStoreError> acquire(Session& s, std::string_view lock_key,
                                                                                 std::string_view locked_by,
                                                                                 std::int32_t timeout_seconds,
                                                                                 const Metadata& metadata) {
    return s.one(kOpAcquire, kSqlAcquire, decode, lock_key, locked_by, timeout_seconds, metadata);
  }
};

static_assert(store::rows::lists_columns(kLockRow.columns, LOCK_COLUMNS), "the select list is the described columns");

#undef LOCK_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance_locks

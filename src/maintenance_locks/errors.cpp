/*
 * Turns a failed statement of either database into a TableStoreError. The caller's context goes in
 * front of the database's text, so the message still names the operation that failed.
 */
#include "maintenance_locks/errors.hpp"

#include <string>

#include "util/fmt.hpp"

namespace quarn::maintenance_locks {
namespace {

using errors::TableStoreError;

constexpr std::string_view kDomain = errors::domain::kMaintenanceLocks;

}  // namespace

TableStoreError map_lock_sqlite_error(std::string_view context, const SqliteFailure& f) {
  std::string message = fmt::concat(context, ": ", f.message);
  if (is_constraint(f)) return TableStoreError::invalid_argument(kDomain, std::move(message));
  return TableStoreError::backend(kDomain, std::move(message));
}

TableStoreError map_lock_pg_error(std::string_view context, const PgFailure& f) {
  // SQLSTATE counts only when the server itself reported the failure; one raised on the client
  // side falls through to the backend error.
  if (f.from_server && f.sqlstate == kPgUniqueViolation) {
    return TableStoreError::conflict(kDomain, fmt::concat(context, " UNIQUE: ", f.message));
  }
  if (f.from_server && f.sqlstate == kPgCheckViolation) {
    return TableStoreError::invalid_argument(kDomain, fmt::concat(context, " CHECK: ", f.message));
  }
  return TableStoreError::backend(kDomain, fmt::concat(context, ": ", f.text()));
}

}  // namespace quarn::maintenance_locks

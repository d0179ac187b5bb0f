// The maintenance locks: one row per lock key in quarnvorn_maintenance_locks (SQLite) or
// quarnvorn.maintenance_locks (PostgreSQL). A worker takes a key with its owner string and a
// time-out after which another worker may take the lock over; the database's own clock stamps
// and judges every hold, and staleness is judged only when somebody tries to acquire. Rows are
// never deleted: a release clears the holder and keeps the row.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp). Callers run a member through engine::with_store<maintenance_locks::Store>.
//
// Errors are TableStoreError of the domain "maintenance_locks": invalid argument for refused input,
// a SQLite constraint and a PostgreSQL CHECK; conflict for a PostgreSQL duplicate; backend for every
// other database failure (errors.hpp) and for rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/value.hpp"
#include "maintenance_locks/lock.hpp"
#include "util/result.hpp"

namespace quarn::maintenance_locks {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Takes the lock when it is free (no row, or no holder or time), already held by `locked_by` (a
  // refresh) or held past the stored time-out by another; answers the row as the call left it, or
  // none when another holder keeps it (nothing changed). Every mutable column takes the call's
  // values, metadata none clearing it.
  Result<std::optional<MaintenanceLock>, TableStoreError> acquire(std::string_view lock_key, std::string_view locked_by,
                                                                  std::int32_t timeout_seconds,
                                                                  const std::optional<json::Value>& metadata);

  // Clears the holder when `locked_by` holds the lock (stale or not); false otherwise, nothing
  // changed.
  Result<bool, TableStoreError> release(std::string_view lock_key, std::string_view locked_by);

  // The row as stored; none when no row has the key.
  Result<std::optional<MaintenanceLock>, TableStoreError> get(std::string_view lock_key);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance_locks

// The members of Store<Dialect> (dialect.hpp), written once over the dialect's LockSql (`D`
// below). Included by the dialect files alone. A LockSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   acquire_scope(s, fn)         the acquisition's transaction (SQLite BEGIN IMMEDIATE) or none
//   json(text)                   the binder of an optional JSON text
//   decode(row)                  one stored row as a MaintenanceLock
#pragma once

#include "maintenance_locks/dialect.hpp"

namespace quarn::maintenance_locks {

// The upsert decides: it writes the row only when the lock is free, the caller's or stale, and
// answers the written row; no row back is contention.
template <class Dialect>
Result<std::optional<MaintenanceLock>, TableStoreError> Store<Dialect>::acquire(
    Backend& b, std::string_view lock_key, std::string_view locked_by, std::int32_t timeout_seconds,
    const std::optional<std::string>& metadata) {
  using D = LockSql<Dialect>;
  auto session = D::open(b, D::kOpAcquireBegin);
  if (!session) return fail(std::move(session.error()));
  return D::acquire_scope(*session, [&](typename D::Session& s) {
    return s.one(D::kOpAcquire, D::kSqlAcquire, D::decode, lock_key, locked_by, timeout_seconds, D::json(metadata));
  });
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::release(Backend& b, std::string_view lock_key,
                                                      std::string_view locked_by) {
  using D = LockSql<Dialect>;
  auto s = D::open(b, D::kOpRelease);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpRelease, D::kSqlRelease, lock_key, locked_by);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::optional<MaintenanceLock>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view lock_key) {
  using D = LockSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, lock_key);
}

}  // namespace quarn::maintenance_locks

// The members of Store<Dialect> (store.hpp), written once over the dialect's LockSql (`D` below):
// each checks its arguments, then runs its statements. Included by the dialect files alone, each
// of which defines its LockSql and then instantiates the Store. A LockSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   acquire(s, key, owner, timeout, metadata)   the acquisition's statements: the won row, or none
//                                when another holder keeps the lock
//   json(text)                   the binder of an optional JSON text
//   decode(row)                  one stored row as a MaintenanceLock
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
#pragma once

#include <string>
#include <utility>

#include "maintenance_locks/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance_locks {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct LockSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kMaintenanceLocks, std::move(message));
}

inline Result<void, TableStoreError> check_key(std::string_view lock_key) {
  if (lock_key.empty()) return fail(invalid("lock_key required"));
  return {};
}

inline Result<void, TableStoreError> check_owner(std::string_view locked_by) {
  if (locked_by.empty()) return fail(invalid("locked_by required"));
  return {};
}

// PostgreSQL would cut a bound text at U+0000 and act on another key or owner.
inline Result<void, TableStoreError> check_nul(std::string_view lock_key, std::string_view locked_by) {
  if (text_contains_nul(lock_key)) return fail(invalid("lock_key contains U+0000"));
  if (text_contains_nul(locked_by)) return fail(invalid("locked_by contains U+0000"));
  return {};
}

}  // namespace bodies

// The upsert decides: it writes the row only when the lock is free, the caller's or stale, and
// answers the written row; no row back is contention.
template <class Dialect>
Result<std::optional<MaintenanceLock>, TableStoreError> Store<Dialect>::acquire(
    std::string_view lock_key, std::string_view locked_by, std::int32_t timeout_seconds,
    const std::optional<json::Value>& metadata) {
  using D = LockSql<Dialect>;
  if (auto ok = bodies::check_key(lock_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::check_owner(locked_by); !ok) return fail(std::move(ok.error()));
  if (timeout_seconds <= 0) {
    return fail(bodies::invalid(fmt::fill("timeout_seconds must be > 0, got {}", timeout_seconds)));
  }
  if (auto ok = bodies::check_nul(lock_key, locked_by); !ok) return fail(std::move(ok.error()));
  // The key is the table's primary key; a lookup of a longer one simply finds nothing.
  if (auto too_long = store::key_text_too_long("lock_key", lock_key)) return fail(bodies::invalid(*too_long));
  if (metadata && json_contains_nul(*metadata)) return fail(bodies::invalid("metadata contains U+0000"));
  auto text = encode_json_column(bodies::domain::kMaintenanceLocks, metadata, json::NumberText::SignedExponent);
  if (!text) return fail(std::move(text.error()));
  auto session = D::open(b, D::kOpAcquireBegin);
  if (!session) return fail(std::move(session.error()));
  return D::acquire(*session, lock_key, locked_by, timeout_seconds, D::json(*text));
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::release(std::string_view lock_key, std::string_view locked_by) {
  using D = LockSql<Dialect>;
  if (auto ok = bodies::check_key(lock_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::check_owner(locked_by); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::check_nul(lock_key, locked_by); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, store::first_step(D::kOpRelease));
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpRelease, D::kSqlRelease, lock_key, locked_by);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::optional<MaintenanceLock>, TableStoreError> Store<Dialect>::get(std::string_view lock_key) {
  using D = LockSql<Dialect>;
  if (auto ok = bodies::check_key(lock_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::check_nul(lock_key, {}); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, store::first_step(D::kOpGet));
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, lock_key);
}

}  // namespace quarn::maintenance_locks

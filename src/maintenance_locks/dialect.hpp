// The maintenance locks over one dialect: Store<Dialect> holds every body, written once in
// bodies.hpp over the dialect's LockSql<Dialect>, instantiated in each dialect file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "maintenance_locks/store.hpp"

namespace quarn::maintenance_locks {

template <class Dialect>
struct LockSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  // `metadata`: the value's compact text, none for SQL NULL.
  static Result<std::optional<MaintenanceLock>, TableStoreError> acquire(Backend& b, std::string_view lock_key,
                                                                         std::string_view locked_by,
                                                                         std::int32_t timeout_seconds,
                                                                         const std::optional<std::string>& metadata);
  static Result<bool, TableStoreError> release(Backend& b, std::string_view lock_key, std::string_view locked_by);
  static Result<std::optional<MaintenanceLock>, TableStoreError> get(Backend& b, std::string_view lock_key);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance_locks

// One maintenance lock row: its JSON form (members in declaration order, absent optionals left
// out, a stored JSON null metadata written as null) and its column description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::maintenance_locks {

struct MaintenanceLock {
  std::string lock_key;
  std::optional<std::string> locked_by;
  std::optional<json::Timestamp> locked_at;
  std::int32_t lock_timeout_seconds = 0;
  std::optional<json::Value> metadata;
};

std::string serialize_maintenance_lock(const MaintenanceLock& lock);

}  // namespace quarn::maintenance_locks

template <>
struct quarn::json::Describe<quarn::maintenance_locks::MaintenanceLock> {
  using T = quarn::maintenance_locks::MaintenanceLock;
  static constexpr auto def = json::record<T>(
      "MaintenanceLock", json::field("lock_key", &T::lock_key), json::field("locked_by", &T::locked_by),
      json::field("locked_at", &T::locked_at), json::field("lock_timeout_seconds", &T::lock_timeout_seconds),
      json::field("metadata", &T::metadata, json::kSignedExponent));
};

namespace quarn::maintenance_locks {

// A stored lock, in the order every statement selects its columns.
inline constexpr auto kLockRow = [] {
  namespace r = store::rows;
  using T = MaintenanceLock;
  return r::describe(errors::domain::kMaintenanceLocks, "locked_at", "lock_key",
                     r::col<r::Text>("lock_key", &T::lock_key), r::col<r::OptText>("locked_by", &T::locked_by),
                     r::col<r::OptTime>("locked_at", &T::locked_at),
                     r::col<r::Int32>("lock_timeout_seconds", &T::lock_timeout_seconds),
                     r::col<r::OptJson>("metadata", &T::metadata));
}();

}  // namespace quarn::maintenance_locks

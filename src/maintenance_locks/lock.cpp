/*
 * Writes a lock row as JSON text, following the member list that lock.hpp gives in
 * Describe<MaintenanceLock>.
 */
#include "maintenance_locks/lock.hpp"

#include "json/writer.hpp"

namespace quarn::maintenance_locks {

std::string serialize_maintenance_lock(const MaintenanceLock& lock) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, lock);
  return out;
}

}  // namespace quarn::maintenance_locks

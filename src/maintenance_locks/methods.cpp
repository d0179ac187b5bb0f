// Engine methods of the maintenance locks.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "maintenance_locks/lock.hpp"
#include "maintenance_locks/store.hpp"

namespace quarn::ffi {

// The table is a function-local static, built on the first call and kept from then on, so the
// returned span stays valid after the return.
std::span<const MethodDef> maintenance_lock_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "lock_try_acquire",
          "lock_try_acquire($self, lock_key, locked_by, timeout_seconds, metadata_json=None)\n--\n\n"
          "Try to take the named advisory lock lock_key for the owner string locked_by, at once and without "
          "waiting. The call wins when the lock is free, already held by locked_by (a refresh) or held by another "
          "owner for longer than that hold's own timeout (a takeover); it then stamps locked_at with the "
          "database's clock, stores timeout_seconds (at least 1) and metadata_json (one JSON text of any kind; "
          "None clears it) and returns the JSON text of the MaintenanceLock row. Otherwise it returns None and "
          "changes nothing. The owner string is the only credential: any caller presenting it holds the lock.",
          params(str_arg("lock_key"), str_arg("locked_by"), int_arg<std::int32_t>("timeout_seconds"),
                 opt_str_arg("metadata_json")),
          [](engine::Engine& e, std::string_view lock_key, std::string_view locked_by, std::int32_t timeout_seconds,
             std::optional<std::string_view> metadata_json) -> Result<std::optional<std::string>, PyErrRecord> {
            // The metadata is parsed before the store is reached, so malformed JSON fails with the
            // lock untouched. The Result wraps an optional: its error is a failed parse, while an
            // empty optional goes on to acquire as "no metadata".
            auto metadata = decode_optional_json_arg<json::Value>("metadata_json", metadata_json);
            if (!metadata) return fail(std::move(metadata.error()));
            // The lambda takes auto& because Store is a different type for each dialect, and the
            // same call has to compile against both.
            auto lock = table_store_answer(engine::with_store<maintenance_locks::Store>(
                e.backend(), [&](auto& s) { return s.acquire(lock_key, locked_by, timeout_seconds, *metadata); }));
            if (!lock) return fail(std::move(lock.error()));
            // Contention is an answer, not an error. If A took the lock with a timeout of 60, a
            // call by B after 30 seconds ends here with None; after 61 seconds the upsert's stale
            // test passes and B gets the row.
            if (!*lock) return std::optional<std::string>{};
            // The first * opens the Result and the second the optional, both checked just above.
            return std::optional<std::string>(maintenance_locks::serialize_maintenance_lock(**lock));
          }),
      engine_method<kStorageCall>(
          "lock_release",
          "lock_release($self, lock_key, locked_by)\n--\n\n"
          "Give the lock up when locked_by still holds it, stale or not: its holder and locked_at are cleared and "
          "the row kept. Returns True when this call released it; False when no row has the key, the row has "
          "another holder or none (nothing changes then).",
          params(str_arg("lock_key"), str_arg("locked_by")),
          [](engine::Engine& e, std::string_view lock_key, std::string_view locked_by) -> Result<bool, PyErrRecord> {
            // True means that the UPDATE matched a row. Its WHERE asks for the key and the holder
            // together, so an owner who lost the lock to a takeover gets False and cannot clear
            // the new holder's row.
            return table_store_answer(engine::with_store<maintenance_locks::Store>(
                e.backend(), [&](auto& s) { return s.release(lock_key, locked_by); }));
          }),
      engine_method<kStorageCall>(
          "lock_get",
          "lock_get($self, lock_key)\n--\n\n"
          "Return the JSON text of the MaintenanceLock row of lock_key as stored, or None when there is none. It "
          "judges nothing: a hold past its timeout still shows its holder, and a released lock has neither "
          "locked_by nor locked_at.",
          params(str_arg("lock_key")),
          [](engine::Engine& e, std::string_view lock_key) -> Result<std::optional<std::string>, PyErrRecord> {
            // This is a plain read, so another caller may take or release the lock right after it.
            // Code that needs the lock has to go by the answer of lock_try_acquire, not by this
            // row.
            auto lock = table_store_answer(
                engine::with_store<maintenance_locks::Store>(e.backend(), [&](auto& s) { return s.get(lock_key); }));
            if (!lock) return fail(std::move(lock.error()));
            if (!*lock) return std::optional<std::string>{};
            return std::optional<std::string>(maintenance_locks::serialize_maintenance_lock(**lock));
          }),
  };
  return k;
}

// Takes the function itself rather than its span, so naming it here does not build the table.
const EngineMethodTables kRegistered{"maintenance_locks", "occurrences, sequences, locks and scheduled tasks",
                                     maintenance_lock_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method names repeat the strings of the table above and have to change with them.
// lock_release is not listed because it takes no JSON and returns a plain bool.
void maintenance_locks_shapes(MethodShapes& s) {
  s.takes<json::Value>("lock_try_acquire", "metadata_json")
      .returns<maintenance_locks::MaintenanceLock>("lock_try_acquire")
      .returns<maintenance_locks::MaintenanceLock>("lock_get");
}
}  // namespace
const EngineShapeTables kShapes{"maintenance_locks", maintenance_locks_shapes};

}  // namespace quarn::ffi

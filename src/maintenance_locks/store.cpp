// The backend-independent half of the maintenance locks: argument rules, the encoding of the
// metadata, and one Store<Dialect> member run through engine::with_dialect.
#include "maintenance_locks/store.hpp"

#include "maintenance_locks/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance_locks {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kMaintenanceLocks, std::move(message));
}

Result<void, TableStoreError> check_key(std::string_view lock_key) {
  if (lock_key.empty()) return fail(invalid("lock_key required"));
  return {};
}

// An empty string is not NULL, so without this check it would be stored as a holder, and every
// caller that passes an empty name would share that hold.
Result<void, TableStoreError> check_owner(std::string_view locked_by) {
  if (locked_by.empty()) return fail(invalid("locked_by required"));
  return {};
}

// PostgreSQL would cut a bound text at U+0000 and act on another key or owner.
Result<void, TableStoreError> check_nul(std::string_view lock_key, std::string_view locked_by) {
  if (text_contains_nul(lock_key)) return fail(invalid("lock_key contains U+0000"));
  if (text_contains_nul(locked_by)) return fail(invalid("locked_by contains U+0000"));
  return {};
}

}  // namespace

// Every check and the encoding come before the backend is reached, so a refused call leaves the
// lock as it was. The result has three outcomes: an error, an empty optional when another holder
// keeps the lock, or the row as written.
Result<std::optional<MaintenanceLock>, TableStoreError> try_acquire_lock(const engine::BackendDispatch& b,
                                                                         std::string_view lock_key,
                                                                         std::string_view locked_by,
                                                                         std::int32_t timeout_seconds,
                                                                         const std::optional<json::Value>& metadata) {
  if (auto ok = check_key(lock_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_owner(locked_by); !ok) return fail(std::move(ok.error()));
  // A hold is stale once locked_at plus the timeout lies before the database's clock. With a
  // timeout of 0, a lock taken at 12:00:00.000 could be taken over at 12:00:00.001; a negative one
  // would be stale from the start.
  if (timeout_seconds <= 0) return fail(invalid(fmt::fill("timeout_seconds must be > 0, got {}", timeout_seconds)));
  if (auto ok = check_nul(lock_key, locked_by); !ok) return fail(std::move(ok.error()));
  // Tested on the value, not on the encoded text, where the character would appear as an escape
  // sequence and a search for the raw one would miss it.
  if (metadata && json_contains_nul(*metadata)) return fail(invalid("metadata contains U+0000"));
  // Absent metadata stays an empty optional and is stored as SQL NULL, whereas a JSON null is a
  // value and becomes the text null.
  auto text = encode_json_column(domain::kMaintenanceLocks, metadata);
  if (!text) return fail(std::move(text.error()));
  // The first lambda argument is unnamed because only its type matters: D selects the Store
  // instantiation that fits the backend passed beside it.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::acquire(backend, lock_key, locked_by, timeout_seconds, *text);
  });
}

// Key and owner pass the same checks as in try_acquire_lock, so a bad pair is refused with the
// same words in both.
Result<bool, TableStoreError> release_lock(const engine::BackendDispatch& b, std::string_view lock_key,
                                           std::string_view locked_by) {
  if (auto ok = check_key(lock_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_owner(locked_by); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_nul(lock_key, locked_by); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::release(backend, lock_key, locked_by); });
}

Result<std::optional<MaintenanceLock>, TableStoreError> get_lock(const engine::BackendDispatch& b,
                                                                 std::string_view lock_key) {
  if (auto ok = check_key(lock_key); !ok) return fail(std::move(ok.error()));
  // There is no owner here; the empty view passes because it holds no U+0000, and only check_owner
  // refuses an empty name.
  if (auto ok = check_nul(lock_key, {}); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, lock_key); });
}

}  // namespace quarn::maintenance_locks

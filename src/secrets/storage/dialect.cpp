/*
 * Selects the storage dialect by overload of storage_dialect_on on the backend's concrete type.
 */
#include "secrets/storage/dialect.hpp"

namespace quarn::secrets {

std::unique_ptr<StorageDialect> storage_dialect(const engine::BackendDispatch& backend) {
  return engine::with_dialect(backend, [](auto, auto& b) { return storage_dialect_on(b); });
}

}  // namespace quarn::secrets

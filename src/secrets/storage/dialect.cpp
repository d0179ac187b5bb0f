#include "secrets/storage/dialect.hpp"

namespace quarn::secrets {

std::unique_ptr<StorageDialect> storage_dialect(const engine::BackendDispatch& backend) {
  if (backend.kind == engine::BackendKind::Sqlite) return sqlite_storage_dialect(backend.sqlite);
  return postgres_storage_dialect(backend.postgres);
}

}  // namespace quarn::secrets

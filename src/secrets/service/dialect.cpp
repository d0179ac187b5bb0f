#include "secrets/service/dialect.hpp"

namespace quarn::secrets {

std::unique_ptr<DetectionDialect> detection_dialect(const engine::BackendDispatch& backend) {
  if (backend.kind == engine::BackendKind::Sqlite) return sqlite_detection_dialect(backend.sqlite);
  return postgres_detection_dialect(backend.postgres);
}

}  // namespace quarn::secrets

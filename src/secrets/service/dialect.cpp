/*
 * Chooses the DetectionDialect implementation by overload resolution on the concrete backend type
 * that with_dialect passes in.
 */
#include "secrets/service/dialect.hpp"

namespace quarn::secrets {

std::unique_ptr<DetectionDialect> detection_dialect(const engine::BackendDispatch& backend) {
  return engine::with_dialect(backend, [](auto, auto& b) { return detection_dialect_on(b); });
}

}  // namespace quarn::secrets

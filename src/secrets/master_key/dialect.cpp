/*
 * Hands the engine's backend to the master_key_dialect_on overload for its type, and words the
 * conflict for a key that cannot be flipped to.
 */
#include "secrets/master_key/dialect.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {

std::unique_ptr<MasterKeyDialect> master_key_dialect(const engine::BackendDispatch& backend) {
  return engine::with_dialect(backend, [](auto, auto& b) { return master_key_dialect_on(b); });
}

SecretsError retired_or_unknown(std::string_view key_ref) {
  return SecretsError::rotation_conflict(fmt::fill("new master key {} is retired or unknown", key_ref));
}

}  // namespace quarn::secrets

// The engine-level signing operations over an Engine handle: the hybrid signature of its local
// identity and the choice of signer by key id.
#pragma once

#include "engine/engine.hpp"
#include "signing/adapter.hpp"

namespace quarn::signing {

inline Result<keyring::HybridSignature, errors::EngineSignError> sign_hybrid(const engine::Engine& e,
                                                                            crypto::ByteView message) {
  return engine_sign_hybrid(e.local_signer(), message);
}

inline std::shared_ptr<keyring::HardwareSigner> signer_for_key_id(const engine::Engine& e, std::string_view key_id) {
  return signer_for_key_id(e.local_signer(), e.signer(), key_id);
}

}  // namespace quarn::signing

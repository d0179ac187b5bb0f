// The emitter of the engine's emit ceremonies: its local hybrid identity, refused (ValueError, no
// work done) when the engine has no local signer or one without its ML-DSA-65 half.
#pragma once

#include "engine/engine.hpp"
#include "federation/directory/emission/emission.hpp"
#include "ffi/pyerr.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

Result<federation::Emitter, PyErrRecord> require_emit_signer(engine::Engine& e);

}  // namespace quarn::ffi

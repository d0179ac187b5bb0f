// The one body of the revocation write as Python reaches it (put_revocation and
// deregister_federation_key): decode the SignedRevocation, store it through the directory, then,
// on an engine holding a local ML-DSA-65 key, start the detached post-quantum completion.
#pragma once

#include <string_view>
#include <variant>

#include "engine/engine.hpp"
#include "ffi/pyerr.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

Result<std::monostate, PyErrRecord> submit_revocation(engine::Engine& e, std::string_view signed_revocation_json);

}  // namespace quarn::ffi

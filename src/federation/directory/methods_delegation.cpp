// Engine methods of attestation emission and delegation.
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> delegation_methods() { return {}; }

}  // namespace quarn::ffi

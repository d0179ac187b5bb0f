// Engine methods of key revocations.
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> revocation_methods() { return {}; }

}  // namespace quarn::ffi

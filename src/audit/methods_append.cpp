// Engine method appending one audit entry.
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> audit_append_methods() { return {}; }

}  // namespace quarn::ffi

// Engine methods granting and revoking trust grants through the audit chain.
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> trust_emission_methods() { return {}; }

}  // namespace quarn::ffi

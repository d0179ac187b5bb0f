// Engine methods listing, verifying and canonicalizing audit entries, and the audit-chain prune.
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> audit_chain_methods() { return {}; }

}  // namespace quarn::ffi

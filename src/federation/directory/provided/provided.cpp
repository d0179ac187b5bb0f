// The provided operations not built yet (kind PROVIDED_PENDING in slots.def), generated: each
// answers "not implemented: <operation>". The built ones have their bodies in their feature
// folders (the federation rules' in rules.cpp beside this file).
#include "federation/directory/directory.hpp"

namespace quarn::federation {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define QUARN_PROVIDED_BODY_REQUIRED(ret, name, params)
#define QUARN_PROVIDED_BODY_REQUIRED_PENDING(ret, name, params)
#define QUARN_PROVIDED_BODY_PROVIDED(ret, name, params)
#define QUARN_PROVIDED_BODY_PROVIDED_PENDING(ret, name, params) \
  ret FederationDirectory::name params { return fail(not_implemented(#name)); }
#define DIRECTORY_SLOT(slot, kind, ret, name, params) QUARN_PROVIDED_BODY_##kind(ret, name, params)
#define DIRECTORY_OPERATION(kind, ret, name, params) QUARN_PROVIDED_BODY_##kind(ret, name, params)
#include "federation/directory/slots.def"
#pragma GCC diagnostic pop

}  // namespace quarn::federation

// The generic bodies of DialectDirectory, generated from slots.def: each required operation whose
// subsystem is not built yet (kind REQUIRED_PENDING) answers "not implemented: <operation>" on
// either dialect. Then the two explicit instantiations, which instantiate exactly these bodies (a
// built operation has no generic definition, see backends.hpp), and the factories that pick the
// dialect. When an operation's body lands, its kind in slots.def becomes REQUIRED in the same change
// that adds its dialect bodies, and its generic body here disappears.
#include "engine/backend.hpp"
#include "engine/engine.hpp"
#include "federation/directory/backends.hpp"

namespace quarn::federation {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define QUARN_GENERIC_BODY_REQUIRED(ret, name, params)
#define QUARN_GENERIC_BODY_REQUIRED_PENDING(ret, name, params) \
  template <class Dialect>                                     \
  ret DialectDirectory<Dialect>::name params {                 \
    return fail(not_implemented(#name));                       \
  }
#define QUARN_GENERIC_BODY_PROVIDED(ret, name, params)
#define QUARN_GENERIC_BODY_PROVIDED_PENDING(ret, name, params)
#define DIRECTORY_SLOT(slot, kind, ret, name, params) QUARN_GENERIC_BODY_##kind(ret, name, params)
#define DIRECTORY_OPERATION(kind, ret, name, params) QUARN_GENERIC_BODY_##kind(ret, name, params)
#include "federation/directory/slots.def"
#pragma GCC diagnostic pop

template class DialectDirectory<SqliteDialect>;
template class DialectDirectory<PostgresDialect>;

std::shared_ptr<FederationDirectory> directory_for(const engine::BackendDispatch& backend) {
  if (backend.kind == engine::BackendKind::Sqlite) return std::make_shared<SqliteFederationDirectory>(backend.sqlite);
  return std::make_shared<PostgresFederationDirectory>(backend.postgres);
}

const std::shared_ptr<FederationDirectory>& engine_directory(const engine::Engine& engine) {
  engine::EngineShared& shared = *engine.shared();
  std::call_once(shared.directory_once, [&shared] { shared.directory = directory_for(shared.backend); });
  return shared.directory;
}

}  // namespace quarn::federation

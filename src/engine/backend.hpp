// BackendDispatch: the engine's storage backend, one of the two dialects. Every store operation
// branches once on `kind`, through with_dialect (a table store's members through with_store), and
// runs exactly one body.
#pragma once

#include <memory>
#include <utility>

#include "store/dsn.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::engine {

// The backend a connection string names (store/dsn.hpp).
using BackendKind = store::BackendKind;

struct BackendDispatch {
  BackendKind kind = BackendKind::Sqlite;
  std::shared_ptr<store::SqliteBackend> sqlite;      // set when kind == Sqlite
  std::shared_ptr<store::pg::PostgresBackend> postgres;  // set when kind == Postgres

  // The host's slots on the backend of either kind.
  store::SharedSlot<federation::replication::AdmissionGate>& admission_gate() const;
  store::SharedSlot<blobs::PerceptualHashMatcher>& matcher() const;
};

// The two dialects as types: a store written once over the dialect (a class template such as
// `tasks::Store<Dialect>`) is instantiated for each of these in its dialect file.
struct SqliteDialect {
  using Backend = store::SqliteBackend;
};
struct PostgresDialect {
  using Backend = store::pg::PostgresBackend;
};

// Calls fn(dialect, backend) for the engine's backend: SqliteDialect{} with the SQLite backend or
// PostgresDialect{} with the PostgreSQL one. Exactly one call runs; both must answer one type.
template <class F>
decltype(auto) with_dialect(const BackendDispatch& b, F&& fn) {
  if (b.kind == BackendKind::Sqlite) return std::forward<F>(fn)(SqliteDialect{}, *b.sqlite);
  return std::forward<F>(fn)(PostgresDialect{}, *b.postgres);
}

// Calls fn(store) with the table store S over the engine's dialect, S<SqliteDialect> or
// S<PostgresDialect>, built on the backend: the one way a caller runs a table store's member.
// Exactly one call runs; both must answer one type.
template <template <class> class S, class F>
decltype(auto) with_store(const BackendDispatch& b, F&& fn) {
  return with_dialect(b, [&]<class D>(D, auto& backend) {
    S<D> store(backend);
    return std::forward<F>(fn)(store);
  });
}

inline store::SharedSlot<federation::replication::AdmissionGate>& BackendDispatch::admission_gate() const {
  return with_dialect(*this, [](auto, auto& backend) -> auto& { return backend.admission_gate(); });
}
inline store::SharedSlot<blobs::PerceptualHashMatcher>& BackendDispatch::matcher() const {
  return with_dialect(*this, [](auto, auto& backend) -> auto& { return backend.matcher(); });
}

}  // namespace quarn::engine

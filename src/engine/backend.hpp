// BackendDispatch: the engine's storage backend, one of the two dialects. Every store operation
// branches once on `kind` and runs exactly one body.
#pragma once

#include <memory>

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
  store::SharedSlot<federation::replication::AdmissionGate>& admission_gate() const {
    return kind == BackendKind::Sqlite ? sqlite->admission_gate() : postgres->admission_gate();
  }
  store::SharedSlot<blobs::PerceptualHashMatcher>& matcher() const {
    return kind == BackendKind::Sqlite ? sqlite->matcher() : postgres->matcher();
  }
};

}  // namespace quarn::engine

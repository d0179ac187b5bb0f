// BackendDispatch: the engine's storage backend, one of the two dialects. Every store operation
// branches once on `kind` and runs exactly one body.
#pragma once

#include <memory>

#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::engine {

enum class BackendKind : int { Postgres = 0, Sqlite = 1 };

struct BackendDispatch {
  BackendKind kind = BackendKind::Sqlite;
  std::shared_ptr<store::SqliteBackend> sqlite;      // set when kind == Sqlite
  std::shared_ptr<store::pg::PostgresBackend> postgres;  // set when kind == Postgres
};

}  // namespace quarn::engine

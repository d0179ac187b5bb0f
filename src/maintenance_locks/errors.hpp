// How the lock store words a failed statement. Unlike the table stores' shared mappers
// (store/common/error_map.hpp) the locks tell few cases apart: on SQLite every constraint is the
// caller's (invalid argument) and everything else the database's; on PostgreSQL a duplicate is a
// conflict, a CHECK an invalid argument, and every other failure, a foreign key or NOT NULL
// included, the database's. The context names the operation and, on SQLite, its step.
#pragma once

#include <string_view>

#include "errors/table_store.hpp"
#include "store/common/error_map.hpp"

namespace quarn::maintenance_locks {

// A failure whose primary result code is SQLITE_CONSTRAINT: InvalidArgument "<context>: <text>";
// any other (busy, locked, I/O, a missing row, a wrong parameter count): Backend "<context>: <text>".
errors::TableStoreError map_lock_sqlite_error(std::string_view context, const SqliteFailure& f);

// SQLSTATE 23505: Conflict "<context> UNIQUE: <message>"; 23514: InvalidArgument
// "<context> CHECK: <message>"; any other, and a failure without a server report: Backend
// "<context>: <text>" (the server's message, else the client's text).
errors::TableStoreError map_lock_pg_error(std::string_view context, const PgFailure& f);

}  // namespace quarn::maintenance_locks

// The error every SQLite call of the store layer reports: SQLite's own message with its primary
// and extended result codes. The families' mappers (store/common) turn it into their errors.
#pragma once

#include <string>

#include <sqlite3.h>

namespace quarn::store {

struct SqliteError {
  int primary_code = SQLITE_ERROR;   // extended_code & 0xff
  int extended_code = SQLITE_ERROR;  // e.g. 787 foreign key, 1555 primary key, 2067 unique
  std::string message;               // SQLite's text (or ours for conversions done here)

  // What a user sees: SQLite's message and nothing else.
  const std::string& display() const { return message; }

  bool is_constraint() const { return primary_code == SQLITE_CONSTRAINT; }
  bool is_foreign_key() const { return extended_code == SQLITE_CONSTRAINT_FOREIGNKEY; }
  bool is_primary_key() const { return extended_code == SQLITE_CONSTRAINT_PRIMARYKEY; }
  bool is_unique() const { return extended_code == SQLITE_CONSTRAINT_UNIQUE; }
  bool is_busy() const { return primary_code == SQLITE_BUSY || primary_code == SQLITE_LOCKED; }
  // A lock fault (store/common/session.hpp, is_lock_fault): another connection still held the lock
  // when the busy wait ran out, so nothing of the work was done and the same work run again can get
  // past it, as after PostgreSQL's deadlocks and serialization failures.
  bool lock_fault() const { return is_busy(); }

  // An error made by this layer (conversions, misuse), with a result code of SQLite's vocabulary.
  static SqliteError make(int code, std::string message) {
    return SqliteError{code & 0xff, code, std::move(message)};
  }
};

// The connection's current error; `rc` is the failing call's result code (the connection's
// extended code is preferred when it agrees with it).
SqliteError sqlite_error(sqlite3* db, int rc);

}  // namespace quarn::store

// Text forms the SQLite directory bodies share: the stored time form and the failure of a step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "federation/rows/attestation_reference.hpp"
#include "json/time.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::sqlite_text {

// The stored time form: RFC 3339 in UTC with the offset written "+00:00" (the session's binder).
inline std::string sqlite_time(json::Timestamp t) { return store::SqliteDialect::time(t); }

inline std::optional<std::string> sqlite_time(const std::optional<json::Timestamp>& t) {
  return store::SqliteDialect::time(t);
}

// SQLite's extended result code of a foreign-key failure.
inline constexpr int kForeignKeyCode = 787;

// The mapper of a session that inserts rows in steps named "insert <table>": such a step's
// foreign-key failure (by its code) is the caller's, a row it names being missing ("FK constraint
// violated on <table> insert: <message>"); every other failure is the backend's "<step>: <message>".
inline errors::FederationError insert_failure(const store::SqliteFailure& f) {
  constexpr std::string_view kInsert = "insert ";
  if (f.cause.extended_code == kForeignKeyCode && f.op.starts_with(kInsert)) {
    return errors::FederationError::invalid_argument("FK constraint violated on " +
                                                     std::string(f.op.substr(kInsert.size())) +
                                                     " insert: " + f.cause.message);
  }
  return store::backend_failure<errors::FederationError, store::SqliteError>(f);
}

}  // namespace quarn::federation::sqlite_text

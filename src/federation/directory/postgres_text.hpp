// What the PostgreSQL directory bodies share beyond the session: the server's own text of a
// failure, the failure of a step, and the session mapper of the writes that insert rows.
#pragma once

#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/session.hpp"
#include "util/result.hpp"

namespace quarn::federation::postgres_text {

// The server's message alone for a server error (the texts of constraint refusals quote it), the
// client's display text otherwise.
inline std::string server_text(const store::pg::PgError& e) {
  return e.kind == store::pg::PgError::Kind::Server ? e.message : e.display;
}

// "<step>: <the client's display text>".
inline errors::FederationError pg_failure(std::string_view step, const store::pg::PgError& e) {
  return errors::FederationError::backend(std::string(step) + ": " + e.display);
}

// SQLSTATE of a foreign-key violation; the server's message follows its locale, the code does not.
inline constexpr std::string_view kForeignKeyViolation = "23503";

// The mapper of a session that inserts rows in steps named "insert <table>": such a step's
// foreign-key violation is the caller's (a row it names is missing: "FK constraint violated on
// <table> insert: <server text>"), its other failures "insert <table>: <server text>"; every other
// step's failure is the backend's "<step>: <display>".
inline errors::FederationError insert_failure(const store::pg::PgFailure& f) {
  constexpr std::string_view kInsert = "insert ";
  if (!f.op.starts_with(kInsert)) return store::backend_failure<errors::FederationError, store::pg::PgError>(f);
  if (f.cause.is(kForeignKeyViolation)) {
    return errors::FederationError::invalid_argument("FK constraint violated on " +
                                                     std::string(f.op.substr(kInsert.size())) +
                                                     " insert: " + server_text(f.cause));
  }
  return errors::FederationError::backend(std::string(f.op) + ": " + server_text(f.cause));
}

}  // namespace quarn::federation::postgres_text

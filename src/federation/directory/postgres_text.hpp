// What the PostgreSQL directory bodies share beyond the session: the server's own text of a
// failure, the failure of a step, and one pooled client taken with the pool's retries.
#pragma once

#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/client.hpp"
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

// One client, after the pool's retries; their failure is the pool's complete message.
inline Result<store::pg::PooledClient, errors::FederationError> checkout(store::pg::PostgresBackend& backend) {
  auto client = backend.checkout_with_retry();
  if (!client) return fail(errors::FederationError::backend(client.error()));
  return std::move(*client);
}

}  // namespace quarn::federation::postgres_text

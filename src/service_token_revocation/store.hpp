// The service-token revocation list: one row per revoked token digest in
// quarnvorn_revoked_service_tokens (SQLite) or quarnvorn.revoked_service_tokens (PostgreSQL). The
// first revocation of a digest is kept; later ones change nothing.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its statement over the dialect's (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp). Callers run a member through engine::with_store<service_token_revocation::Store>.
//
// Errors are TableStoreError of the domain "service_token_revocation": invalid argument for refused
// input, backend for database failures and rows that do not decode.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "service_token_revocation/revocation.hpp"
#include "util/result.hpp"

namespace quarn::service_token_revocation {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Stores the revocation (revoked_at cut to microseconds) unless the digest is already revoked.
  Result<void, TableStoreError> record(const RevokedServiceToken& r);
  // The digest's revocation; none when it is not revoked.
  Result<std::optional<RevokedServiceToken>, TableStoreError> check(std::string_view token_hash);
  // Every stored revocation, by token_hash (bytewise): unpaged, for callers that load the list once.
  Result<std::vector<RevokedServiceToken>, TableStoreError> list();

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::service_token_revocation

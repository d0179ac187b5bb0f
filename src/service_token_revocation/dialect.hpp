// The service-token revocation list over one dialect: Store<Dialect> holds every body, written once
// in bodies.hpp over the dialect's RevocationSql<Dialect>, instantiated in each dialect file.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "service_token_revocation/store.hpp"

namespace quarn::service_token_revocation {

template <class Dialect>
struct RevocationSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  static Result<void, TableStoreError> record(Backend& b, const RevokedServiceToken& r);
  static Result<std::optional<RevokedServiceToken>, TableStoreError> check(Backend& b, std::string_view token_hash);
  static Result<std::vector<RevokedServiceToken>, TableStoreError> list(Backend& b);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::service_token_revocation

// The authority-certificate directory: one row per certificate in quarnvorn_wa_cert (SQLite) or
// quarnvorn.wa_cert (PostgreSQL), keyed by wa_id, with jwt_kid unique and parent_wa_id naming a
// stored certificate. Lookups return deactivated certificates too: callers must refuse a
// certificate whose `active` is false.
//
// Errors are TableStoreError of the domain "wa_cert": invalid argument for refused input, conflict
// for a duplicate jwt_kid, an OAuth identity another certificate holds or a missing parent, backend
// for database failures and rows that do not decode, internal for an OAuth identity that two
// stored certificates share (rows kept from before the upsert refused that).
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<wa_cert::Store>.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "util/result.hpp"
#include "wa_cert/wa_cert.hpp"

namespace quarn::wa_cert {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Inserts the certificate, or overwrites every column but wa_id and created (the first store's).
  // An OAuth identity (provider and external id) that another certificate holds is a conflict.
  Result<void, TableStoreError> upsert(const WaCert& cert);

  Result<std::optional<WaCert>, TableStoreError> get(std::string_view wa_id);
  Result<std::optional<WaCert>, TableStoreError> get_by_kid(std::string_view jwt_kid);
  // The certificate bound to the external identity; two certificates bound to it are refused on both
  // backends, as internal, so an identity never logs in as whichever row comes first.
  Result<std::optional<WaCert>, TableStoreError> by_oauth(std::string_view oauth_provider,
                                                          std::string_view oauth_external_id);

  // The active certificates of the role, newest created first, ties by wa_id descending (bytewise),
  // at most `limit` (1..10000).
  Result<std::vector<WaCert>, TableStoreError> by_role(WaRole role, std::int64_t limit);

  // Single-column updates by wa_id; false when no row has it.
  Result<bool, TableStoreError> set_active(std::string_view wa_id, bool active);
  Result<bool, TableStoreError> set_last_login(std::string_view wa_id, json::Timestamp last_login);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::wa_cert

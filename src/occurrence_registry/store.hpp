// The occurrence registry: one row per running occurrence of an agent identity in
// quarnvorn_occurrence_registry (SQLite) or quarnvorn.occurrence_registry (PostgreSQL). An
// occurrence registers with a time-to-live and keeps itself alive by heartbeats; one that crashes
// ages out. Nothing deletes an expired row but deregistration or a new registration of its id.
// Every time is the engine host's clock, read once per call before any lock or client is taken.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp). Callers run a member through engine::with_store<occurrence_registry::Store>.
//
// Metadata is stored and answered in the compact form of its parsed value, exponents written as "e"
// with their sign ("1E2" as "1e+2"), on both backends.
//
// Errors are TableStoreError of the domain "occurrence": invalid argument for refused input, backend
// for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/value.hpp"
#include "occurrence_registry/occurrence.hpp"
#include "util/result.hpp"

namespace quarn::occurrence_registry {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Creates or overwrites the occurrence's row: identity and metadata as given (none clears it),
  // registered_at and last_heartbeat now, expires_at now + ttl_seconds. A ttl that puts the expiry
  // after year 9999 is refused as an invalid argument, however large.
  Result<void, TableStoreError> upsert(std::string_view occurrence_id, std::string_view identity,
                                       std::int64_t ttl_seconds, const std::optional<json::Value>& metadata);

  // Moves last_heartbeat to now and expires_at to now + ttl_seconds; false when no row has the id
  // (an expired but stored row is made live again).
  Result<bool, TableStoreError> heartbeat(std::string_view occurrence_id, std::int64_t ttl_seconds);

  // The identity's rows whose expires_at lies strictly after now, by occurrence_id (bytewise).
  Result<std::vector<OccurrenceRecord>, TableStoreError> live(std::string_view identity);

  // Deletes the occurrence's row, live or expired; false when none had the id.
  Result<bool, TableStoreError> remove(std::string_view occurrence_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::occurrence_registry

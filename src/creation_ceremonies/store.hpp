// The creation-ceremony store: one row per ceremony in quarnvorn_creation_ceremonies (SQLite) or
// quarnvorn.creation_ceremonies (PostgreSQL), keyed by ceremony_id. `Store<Dialect>` holds every
// operation: each member validates before it touches storage, then runs its body over the
// dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers the
// same result, error kind and text on both. Callers run a member on the engine's backend through
// engine::with_store<creation_ceremonies::Store>.
//
// Errors are TableStoreError of the domain "creation_ceremonies": invalid argument for refused
// input (and a constraint the database refuses), backend for database failures and rows that do
// not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creation_ceremonies/ceremony.hpp"
#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "util/result.hpp"

namespace quarn::creation_ceremonies {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Write-once recording keyed on ceremony_id (CeremonyClaim, ceremony.hpp).
  Result<CeremonyClaim, TableStoreError> record(const CreationCeremony& c);

  Result<std::optional<CreationCeremony>, TableStoreError> get(std::string_view ceremony_id);

  // The ceremonies meeting the filter, newest timestamp first, then ceremony_id descending
  // (bytewise); limit 1..10000, no cursor.
  Result<std::vector<CreationCeremony>, TableStoreError> list(const CeremonyFilter& filter, std::int64_t limit);

  // Sets the status, whatever it was (no order of statuses is enforced); false when no row has the id.
  Result<bool, TableStoreError> update_status(std::string_view ceremony_id, CeremonyStatus status);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::creation_ceremonies

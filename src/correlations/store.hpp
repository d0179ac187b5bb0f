// The correlation store: one row per service correlation in quarnvorn_service_correlations
// (SQLite) or quarnvorn.service_correlations (PostgreSQL). `Store<Dialect>` holds every
// operation: each member validates before it touches storage, then runs its body over the
// dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers the
// same result, error kind and text on both. Callers run a member on the engine's backend through
// engine::with_store<correlations::Store>.
//
// Errors are TableStoreError of the domain "correlations": invalid argument for refused input,
// backend for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "correlations/correlation.hpp"
#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "util/result.hpp"

namespace quarn::correlations {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Write-once per correlation_id: a later recording of a stored id writes nothing and succeeds.
  Result<void, TableStoreError> record(const Correlation& c);

  Result<std::optional<Correlation>, TableStoreError> get(std::string_view correlation_id);

  // Sets the status and stamps updated_at; a given response value (a JSON null included) replaces
  // the stored one whole, none keeps it. False when no correlation has the id.
  Result<bool, TableStoreError> update_status(std::string_view correlation_id, CorrelationStatus status,
                                              const std::optional<json::Value>& response_data);

  // Newest updated_at first, then correlation_id descending (bytewise); keyset paged by
  // (updated_at, correlation_id). The answer is the CorrelationListPage JSON text, its rows
  // written as they are read.
  Result<std::string, TableStoreError> query_json(const CorrelationFilter& filter,
                                                  const std::optional<CorrelationCursor>& cursor, std::int64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::correlations

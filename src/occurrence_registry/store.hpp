// The occurrence registry: one row per running occurrence of an agent identity in
// quarnvorn_occurrence_registry (SQLite) or quarnvorn.occurrence_registry (PostgreSQL). An
// occurrence registers with a time-to-live and keeps itself alive by heartbeats; one that crashes
// ages out. Nothing deletes an expired row but deregistration or a new registration of its id.
// Every time is the engine host's clock, read once per call before any lock or client is taken.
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

// Creates or overwrites the occurrence's row: identity and metadata as given (none clears it),
// registered_at and last_heartbeat now, expires_at now + ttl_seconds. An expiry after year 9999 is
// refused; one past what an instant can hold is an internal fault (std::overflow_error).
Result<void, TableStoreError> register_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id,
                                                  std::string_view identity, std::int64_t ttl_seconds,
                                                  const std::optional<json::Value>& metadata);

// Moves last_heartbeat to now and expires_at to now + ttl_seconds; false when no row has the id (an
// expired but stored row is made live again).
Result<bool, TableStoreError> heartbeat_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id,
                                                   std::int64_t ttl_seconds);

// The identity's rows whose expires_at lies strictly after now, by occurrence_id (bytewise).
Result<std::vector<OccurrenceRecord>, TableStoreError> list_live_occurrences(const engine::BackendDispatch& b,
                                                                             std::string_view identity);

// Deletes the occurrence's row, live or expired; false when none had the id.
Result<bool, TableStoreError> deregister_occurrence(const engine::BackendDispatch& b, std::string_view occurrence_id);

}  // namespace quarn::occurrence_registry

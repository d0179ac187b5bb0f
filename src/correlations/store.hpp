// The correlation store: one row per service correlation in quarnvorn_service_correlations
// (SQLite) or quarnvorn.service_correlations (PostgreSQL). Every operation validates before it
// touches storage, runs one dialect body chosen by the engine's backend, and answers the same
// result, error kind and text on both.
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

// Write-once per correlation_id: a later recording of a stored id writes nothing and succeeds.
Result<void, TableStoreError> record_correlation(const engine::BackendDispatch& b, const Correlation& c);

Result<std::optional<Correlation>, TableStoreError> get_correlation(const engine::BackendDispatch& b,
                                                                    std::string_view correlation_id);

// Sets the status and stamps updated_at; a given response value (a JSON null included) replaces
// the stored one whole, none keeps it. False when no correlation has the id.
Result<bool, TableStoreError> update_correlation_status(const engine::BackendDispatch& b,
                                                        std::string_view correlation_id, CorrelationStatus status,
                                                        const std::optional<json::Value>& response_data);

// Newest updated_at first, then correlation_id descending (bytewise); keyset paged by
// (updated_at, correlation_id). The answer is the CorrelationListPage JSON text.
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::string, TableStoreError> query_correlations_json(const engine::BackendDispatch& b,
                                                             const CorrelationFilter& filter,
                                                             const std::optional<CorrelationCursor>& cursor,
                                                             std::int64_t limit);

}  // namespace quarn::correlations

// The backend bodies of the trace erasures (store.cpp picks one).
#pragma once

#include <string>

#include "erasure/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::erasure {

// The erasure's audit row, made before the transaction (its id is random).
struct ErasureAudit {
  std::string event_id;
};

namespace sqlite_body {
Result<TraceDeletionSummary, errors::StoreError> delete_for_key(store::SqliteBackend& b, std::string_view agent,
                                                                std::string_view key, bool include_federation_key);
Result<TraceErasureSummary, errors::StoreError> erase_agent(store::SqliteBackend& b, std::string_view agent,
                                                            UtcTime erased_at, const ErasureAudit& audit);
}  // namespace sqlite_body

namespace pg_body {
Result<TraceDeletionSummary, errors::StoreError> delete_for_key(store::pg::PostgresBackend& b, std::string_view agent,
                                                                std::string_view key, bool include_federation_key);
Result<TraceErasureSummary, errors::StoreError> erase_agent(store::pg::PostgresBackend& b, std::string_view agent,
                                                            UtcTime erased_at, const ErasureAudit& audit);
}  // namespace pg_body

// The two dialects' bodies as one overload set, chosen by the backend's type (engine::with_dialect).
namespace bodies {
using pg_body::delete_for_key;
using pg_body::erase_agent;
using sqlite_body::delete_for_key;
using sqlite_body::erase_agent;
}  // namespace bodies

}  // namespace quarn::erasure

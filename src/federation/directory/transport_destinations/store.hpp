// The transport-destination steps, one per dialect. The directory's members (store.cpp) refuse
// text storage cannot hold; each backend's file runs the one statement of the operation.
#pragma once

#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::transport_destination_rows {

// Upsert on (occurrence_key_id, transport_kind, destination): both times replaced on a repeat.
DirResult<void> put(store::SqliteBackend& b, const TransportDestination& d);
DirResult<void> put(store::pg::PostgresBackend& b, const TransportDestination& d);

// Every row of the occurrence by (transport_kind, destination), bytewise; all or nothing.
DirResult<std::vector<TransportDestination>> list_for(store::SqliteBackend& b, std::string_view occurrence_key_id);
DirResult<std::vector<TransportDestination>> list_for(store::pg::PostgresBackend& b,
                                                      std::string_view occurrence_key_id);

// Whether a row with exactly that triple was deleted.
DirResult<bool> remove(store::SqliteBackend& b, std::string_view occurrence_key_id, std::string_view transport_kind,
                       std::string_view destination);
DirResult<bool> remove(store::pg::PostgresBackend& b, std::string_view occurrence_key_id,
                       std::string_view transport_kind, std::string_view destination);

}  // namespace quarn::federation::transport_destination_rows

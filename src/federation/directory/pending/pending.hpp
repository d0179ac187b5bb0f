// The hybrid-pending listings: the rows of federation_keys, federation_attestations and
// federation_revocations still without their post-quantum half, the work list of the post-quantum
// sweep. The limit check is made once (store.cpp); each backend's file defines the one read.
#pragma once

#include <cstdint>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::pending {

using rows::PendingTable;

// Up to `limit` (not negative) pending rows of `table`, oldest first, id order within one instant.
DirResult<std::vector<HybridPendingRow>> read(store::SqliteBackend& backend, PendingTable table, std::int64_t limit);
DirResult<std::vector<HybridPendingRow>> read(store::pg::PostgresBackend& backend, PendingTable table,
                                              std::int64_t limit);

// The operation's name in failure texts: "list_hybrid_pending_<table>".
std::string_view operation(PendingTable table);

}  // namespace quarn::federation::pending

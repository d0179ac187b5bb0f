// The legacy graph import: the rows of the legacy tables graph_nodes and graph_edges rewritten
// into the graph store through its own writes (graph::Store's upsert_nodes with expected version 0,
// so a stored node is never changed, and its upsert_edges), each one counted in the report. A
// composition of this folder's reads (legacy_migration::Store) and the graph store's writes, so a
// free function that runs no SQL of its own.
//
// Errors are TableStoreError of the domain "legacy_migration": invalid argument for a refused
// legacy_schema (before any database work), backend when a whole table cannot be reached or read.
// A row that does not convert or is refused by the store is a counted error, never a failure of
// the call. Nothing is one transaction: every graph write commits by itself, so a run that fails
// keeps what it wrote and the next run counts those rows as already present.
#pragma once

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "legacy_migration/records.hpp"
#include "util/result.hpp"

namespace quarn::legacy_migration {

Result<LegacyMigrationStats, errors::TableStoreError> run_legacy_graph_migration(
    const engine::BackendDispatch& b, const LegacyMigrationOptions& options);

}  // namespace quarn::legacy_migration

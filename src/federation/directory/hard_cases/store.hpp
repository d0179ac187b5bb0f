// The dialect steps of the hard-case log: the insert of a checked row (rules::hard_case_row) and
// the listing, each over its own backend. The checks are made once (store.cpp).
#pragma once

#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::hard_case_rows {

// An existing event_id leaves its first row as it was.
DirResult<void> insert(store::SqliteBackend& backend, const rules::HardCaseRow& row);
DirResult<void> insert(store::pg::PostgresBackend& backend, const rules::HardCaseRow& row);

// The events of the filter, newest first (ties by event_id, descending, bytewise).
DirResult<std::vector<HardCaseEvent>> list(store::SqliteBackend& backend, const HardCaseFilter& filter);
DirResult<std::vector<HardCaseEvent>> list(store::pg::PostgresBackend& backend, const HardCaseFilter& filter);

}  // namespace quarn::federation::hard_case_rows

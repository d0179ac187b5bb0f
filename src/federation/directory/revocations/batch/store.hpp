// The batch revocation read's step, one per dialect: the key ids were checked and written as one
// JSON array of strings by the directory's member (store.cpp).
#pragma once

#include <string>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::revocation_batch {

// Every revocation naming a key of `key_ids_json`, in the statements' order (statements.hpp).
DirResult<std::vector<Revocation>> read(store::SqliteBackend& backend, const std::string& key_ids_json);
DirResult<std::vector<Revocation>> read(store::pg::PostgresBackend& backend, const std::string& key_ids_json);

}  // namespace quarn::federation::revocation_batch

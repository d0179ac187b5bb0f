// The dialect steps of the key rows. Each backend's file (sqlite.cpp, postgres.cpp) defines one
// overload of every step, over its own backend; the directory operations in store.cpp make the
// checks and decisions around them once, for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/key_registration/key_registration.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::key_rows {

// What the insert of a key row found: the row went in, or the key_id was already taken and this is
// the row hash stored under it (none when that row was gone again by the time it was read).
struct InsertOutcome {
  bool inserted = false;
  std::optional<std::string> stored_row_hash;
};

// Inserts the prepared row unless its key_id is taken; otherwise reads the stored row hash.
DirResult<InsertOutcome> insert(store::SqliteBackend& backend, const PreparedKeyRow& row);
DirResult<InsertOutcome> insert(store::pg::PostgresBackend& backend, const PreparedKeyRow& row);

// The key row of `key_id`, if any.
DirResult<std::optional<KeyRecord>> lookup(store::SqliteBackend& backend, std::string_view key_id);
DirResult<std::optional<KeyRecord>> lookup(store::pg::PostgresBackend& backend, std::string_view key_id);

// The key row of `key_id` and whether a revocation of it has effective_at at or before `at`.
DirResult<KeyAtInstant> key_at_instant(store::SqliteBackend& backend, std::string_view key_id, Timestamp at);
DirResult<KeyAtInstant> key_at_instant(store::pg::PostgresBackend& backend, std::string_view key_id, Timestamp at);

// The revocations naming `revoked_key_id`, latest effective_at first.
DirResult<std::vector<Revocation>> revocations_for(store::SqliteBackend& backend, std::string_view revoked_key_id);
DirResult<std::vector<Revocation>> revocations_for(store::pg::PostgresBackend& backend,
                                                   std::string_view revoked_key_id);

// The completing update of a key row still pending (see KeyPqcUpdate); the rows changed.
DirResult<std::int64_t> complete_pqc(store::SqliteBackend& backend, const KeyRecord& completed);
DirResult<std::int64_t> complete_pqc(store::pg::PostgresBackend& backend, const KeyRecord& completed);

}  // namespace quarn::federation::key_rows

// The paged listing of the whole revocation log and the revoked-at probe, one body per backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/read.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation {

// One page, newest revoked_at first (ties by revocation_id, bytewise), strictly after the cursor.
// The limit is the caller's to check. PostgreSQL takes one pooled client, without retry.
Result<RevocationPage, errors::ReadError> list_revocations(store::SqliteBackend& backend,
                                                           const RevocationFilter& filter,
                                                           const std::optional<RevocationCursor>& cursor,
                                                           std::int64_t limit);
Result<RevocationPage, errors::ReadError> list_revocations(store::pg::PostgresBackend& backend,
                                                           const RevocationFilter& filter,
                                                           const std::optional<RevocationCursor>& cursor,
                                                           std::int64_t limit);

namespace revocation_rows {

// Whether a revocation of the key with effective_at at or before `at` is stored. The argument
// check is made once, by the directory's member (store.cpp).
DirResult<bool> key_revoked_at(store::SqliteBackend& backend, std::string_view key_id, Timestamp at);
DirResult<bool> key_revoked_at(store::pg::PostgresBackend& backend, std::string_view key_id, Timestamp at);

}  // namespace revocation_rows

}  // namespace quarn::federation

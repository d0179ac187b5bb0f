// The revocation bodies that are not directory slots, one per backend: the "revoked at T" probe
// and the paged listing of the whole revocation log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/read.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation {

DirResult<bool> sqlite_key_revoked_at(store::SqliteBackend& backend, std::string_view key_id, Timestamp at);
DirResult<bool> postgres_key_revoked_at(store::pg::PostgresBackend& backend, std::string_view key_id, Timestamp at);

// The completion of one row by this engine's own post-quantum key (see attach_revocation_pqc).
DirResult<void> sqlite_attach_own_revocation_pqc(SqliteFederationDirectory& dir, std::string_view revocation_id,
                                                 std::string_view scrub_signature_pqc,
                                                 std::optional<std::string_view> own_pqc_pubkey_b64);
DirResult<void> postgres_attach_own_revocation_pqc(PostgresFederationDirectory& dir, std::string_view revocation_id,
                                                   std::string_view scrub_signature_pqc,
                                                   std::optional<std::string_view> own_pqc_pubkey_b64);

// One page, newest revoked_at first (ties by revocation_id, bytewise), strictly after the cursor.
// The limit is the caller's to check. PostgreSQL takes one pooled client, without retry.
Result<RevocationPage, errors::ReadError> sqlite_list_revocations(store::SqliteBackend& backend,
                                                                  const RevocationFilter& filter,
                                                                  const std::optional<RevocationCursor>& cursor,
                                                                  std::int64_t limit);
Result<RevocationPage, errors::ReadError> postgres_list_revocations(store::pg::PostgresBackend& backend,
                                                                    const RevocationFilter& filter,
                                                                    const std::optional<RevocationCursor>& cursor,
                                                                    std::int64_t limit);

}  // namespace quarn::federation

// The key-trust steps, one per dialect. The argument checks and the granter's check are made once,
// by the directory's members (store.cpp); each backend's file defines the steps over its own
// backend.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::key_trust_rows {

// Writes the grant, stamped `now` (PostgreSQL: the server's NOW()), when the key's row and the
// granter's exist; the rows changed (0: either is missing).
DirResult<std::uint64_t> write_grant(store::SqliteBackend& backend, const TrustGrant& grant, Timestamp now);
DirResult<std::uint64_t> write_grant(store::pg::PostgresBackend& backend, const TrustGrant& grant, Timestamp now);

// Ends the grant in force on the key at `now` (PostgreSQL: the server's NOW()); whether one was
// ended (false: no row, never granted, or already expired). The session is released before it
// answers.
DirResult<bool> end_grant(store::SqliteBackend& backend, std::string_view key, Timestamp now);
DirResult<bool> end_grant(store::pg::PostgresBackend& backend, std::string_view key, Timestamp now);

// The grant on the key, absent when the key holds none.
DirResult<std::optional<TrustRow>> lookup_trust(store::SqliteBackend& backend, std::string_view key);
DirResult<std::optional<TrustRow>> lookup_trust(store::pg::PostgresBackend& backend, std::string_view key);

// The grants the filter keeps, newest trusted_at first, then key_id descending (bytewise).
DirResult<std::vector<TrustRow>> list_trusted_keys(store::SqliteBackend& backend, const TrustFilter& filter);
DirResult<std::vector<TrustRow>> list_trusted_keys(store::pg::PostgresBackend& backend, const TrustFilter& filter);

}  // namespace quarn::federation::key_trust_rows

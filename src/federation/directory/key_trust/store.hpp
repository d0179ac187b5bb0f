// The key-trust reads, one per dialect. The argument checks are made once, by the directory's
// members (store.cpp); each backend's file defines the reads over its own backend.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::key_trust_rows {

// The grant on the key, absent when the key holds none.
DirResult<std::optional<TrustRow>> lookup_trust(store::SqliteBackend& backend, std::string_view key);
DirResult<std::optional<TrustRow>> lookup_trust(store::pg::PostgresBackend& backend, std::string_view key);

// The grants the filter keeps, newest trusted_at first, then key_id descending (bytewise).
DirResult<std::vector<TrustRow>> list_trusted_keys(store::SqliteBackend& backend, const TrustFilter& filter);
DirResult<std::vector<TrustRow>> list_trusted_keys(store::pg::PostgresBackend& backend, const TrustFilter& filter);

}  // namespace quarn::federation::key_trust_rows

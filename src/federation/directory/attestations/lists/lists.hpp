// The two federation-tier attestation reads: about a subject key (slot 9) and issued by an
// attesting key (slot 10), every matching row, newest asserted_at first. The argument check is
// made once (store.cpp); each backend's file defines the one read.
#pragma once

#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::attestation_lists {

enum class Listing { About, IssuedBy };

DirResult<std::vector<Attestation>> read(store::SqliteBackend& backend, Listing listing, std::string_view key_id);
DirResult<std::vector<Attestation>> read(store::pg::PostgresBackend& backend, Listing listing,
                                         std::string_view key_id);

}  // namespace quarn::federation::attestation_lists

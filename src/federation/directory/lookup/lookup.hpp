// The reads of the key and identity-occurrence lookups that take one key or identity argument: keys
// by identity and by identity type, an identity's occurrences and occurrence revocations, and a
// subject's location proofs. The argument check is made once (store.cpp); each backend's file
// defines the one read of each, over its own backend.
#pragma once

#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::lookup_rows {

// Key_id order, bytewise.
DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(store::SqliteBackend& backend,
                                                           std::string_view identity_ref);
DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(store::pg::PostgresBackend& backend,
                                                           std::string_view identity_ref);

DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(store::SqliteBackend& backend,
                                                             std::string_view identity_type);
DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(store::pg::PostgresBackend& backend,
                                                             std::string_view identity_type);

DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
    store::SqliteBackend& backend, std::string_view identity_key_id);
DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
    store::pg::PostgresBackend& backend, std::string_view identity_key_id);

DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(store::SqliteBackend& backend,
                                                                         std::string_view identity_key_id);
DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(store::pg::PostgresBackend& backend,
                                                                         std::string_view identity_key_id);

// Earliest asserted_at first.
DirResult<std::vector<LocationProof>> list_location_proofs_for(store::SqliteBackend& backend,
                                                               std::string_view subject_key_id);
DirResult<std::vector<LocationProof>> list_location_proofs_for(store::pg::PostgresBackend& backend,
                                                               std::string_view subject_key_id);

}  // namespace quarn::federation::lookup_rows

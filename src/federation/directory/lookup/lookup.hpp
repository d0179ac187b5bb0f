// The dialect steps of the key and identity-occurrence lookups and of the occurrence and location
// writes: keys by identity and by identity type, an identity's occurrences and occurrence
// revocations, an occurrence key's bindings, a subject's location proofs, and the inserts of
// occurrences, occurrence revocations and location proofs. The argument checks are made once
// (store.cpp); each backend's file defines the one step of each, over its own backend.
#pragma once

#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/directory/occurrences/bindings.hpp"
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

// Every binding of an occurrence key with its revocation's effective_at, in no particular order.
DirResult<std::vector<OccurrenceBindingRow>> read_bindings(store::SqliteBackend& backend, const char* op,
                                                           std::string_view occurrence_key_id);
DirResult<std::vector<OccurrenceBindingRow>> read_bindings(store::pg::PostgresBackend& backend, const char* op,
                                                           std::string_view occurrence_key_id);

// The inserts of checked rows (prepare_identity_occurrence and its siblings).
DirResult<void> insert_identity_occurrence(store::SqliteBackend& backend, const IdentityOccurrence& o);
DirResult<void> insert_identity_occurrence(store::pg::PostgresBackend& backend, const IdentityOccurrence& o);

// A revocation of a pair already revoked replaces the stored one only when it takes effect earlier.
DirResult<void> insert_identity_occurrence_revocation(store::SqliteBackend& backend,
                                                      const IdentityOccurrenceRevocation& r);
DirResult<void> insert_identity_occurrence_revocation(store::pg::PostgresBackend& backend,
                                                      const IdentityOccurrenceRevocation& r);

DirResult<void> insert_location_proof(store::SqliteBackend& backend, const LocationProof& p);
DirResult<void> insert_location_proof(store::pg::PostgresBackend& backend, const LocationProof& p);

}  // namespace quarn::federation::lookup_rows

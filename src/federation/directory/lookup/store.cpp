// The lookup reads of the directory that take one key or identity argument, and the occurrence and
// location writes, one body for both dialects: text storage cannot hold is refused (a written row
// is checked whole), then the dialect's step runs.
#include "federation/directory/backends.hpp"
#include "federation/directory/location_proof/location_proof.hpp"
#include "federation/directory/lookup/lookup.hpp"
#include "federation/directory/occurrences/admission.hpp"

namespace quarn::federation {

// The check runs before the backend is touched. PostgreSQL text cannot hold a zero byte, so
// refusing it here for both dialects keeps SQLite from answering a query that the other backend
// could not even take.
template <class Dialect>
DirResult<std::vector<KeyRecord>> DialectDirectory<Dialect>::lookup_keys_for_identity(std::string_view identity_ref) {
  if (auto ok = refuse_nul("identity_ref", identity_ref); !ok) return fail(std::move(ok.error()));
  // The type of *backend_ picks the SQLite or the PostgreSQL overload at compile time. The
  // lookup_rows:: qualifier matters: the bare name would find this member function first.
  return lookup_rows::lookup_keys_for_identity(*backend_, identity_ref);
}

template <class Dialect>
DirResult<std::vector<KeyRecord>> DialectDirectory<Dialect>::list_keys_by_identity_type(
    std::string_view identity_type) {
  // The first argument names the offending parameter, so it should stay equal to the parameter's
  // name.
  if (auto ok = refuse_nul("identity_type", identity_type); !ok) return fail(std::move(ok.error()));
  return lookup_rows::list_keys_by_identity_type(*backend_, identity_type);
}

// Takes the identity's key, not the occurrence's; to go from an occurrence key to its identities,
// use lookup_identity_for_occurrence or list_occurrence_bindings.
template <class Dialect>
DirResult<std::vector<IdentityOccurrenceRevocation>> DialectDirectory<Dialect>::list_identity_occurrence_revocations_for(
    std::string_view identity_key_id) {
  if (auto ok = refuse_nul("identity_key_id", identity_key_id); !ok) return fail(std::move(ok.error()));
  return lookup_rows::list_identity_occurrence_revocations_for(*backend_, identity_key_id);
}

template <class Dialect>
DirResult<std::vector<IdentityOccurrence>> DialectDirectory<Dialect>::list_identity_occurrences_for(
    std::string_view identity_key_id) {
  if (auto ok = refuse_nul("identity_key_id", identity_key_id); !ok) return fail(std::move(ok.error()));
  return lookup_rows::list_identity_occurrences_for(*backend_, identity_key_id);
}

// Both dialects hand the proofs back ordered by instant, oldest asserted_at first, so the last
// element is the most recently asserted one, even if it has been withdrawn.
template <class Dialect>
DirResult<std::vector<LocationProof>> DialectDirectory<Dialect>::list_location_proofs_for(
    std::string_view subject_key_id) {
  if (auto ok = refuse_nul("subject_key_id", subject_key_id); !ok) return fail(std::move(ok.error()));
  return lookup_rows::list_location_proofs_for(*backend_, subject_key_id);
}

// Takes the occurrence by value so that it can be moved into the preparation step. What gets
// stored is the prepared result, never the argument, and a refusal there returns before any
// statement runs.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_identity_occurrence(IdentityOccurrence occurrence) {
  auto prepared = prepare_identity_occurrence(std::move(occurrence));
  if (!prepared) return fail(std::move(prepared.error()));
  return lookup_rows::insert_identity_occurrence(*backend_, *prepared);
}

// May be called again for a pair that is already revoked: the row step keeps whichever revocation
// takes effect first and reports success either way. A caller who needs to know which one stands
// has to list them afterwards.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) {
  auto prepared = prepare_identity_occurrence_revocation(std::move(revocation));
  if (!prepared) return fail(std::move(prepared.error()));
  return lookup_rows::insert_identity_occurrence_revocation(*backend_, *prepared);
}

// The choice among bindings is made by identity_for_occurrence, which is shared by the dialects;
// this member supplies just the read. The reader receives the operation name from the helper and
// passes it on, so a failed read is worded with that name.
template <class Dialect>
DirResult<std::optional<IdentityOccurrence>> DialectDirectory<Dialect>::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) {
  // Capturing `this` is enough because the helper's result is returned from this same call.
  return identity_for_occurrence(occurrence_key_id, [this](const char* op, std::string_view key) {
    return lookup_rows::read_bindings(*backend_, op, key);
  });
}

// Uses the same reader as lookup_identity_for_occurrence but returns a list of occurrences instead
// of at most one. The revocation times fetched with the rows are not part of the returned type.
template <class Dialect>
DirResult<std::vector<IdentityOccurrence>> DialectDirectory<Dialect>::list_occurrence_bindings(
    std::string_view occurrence_key_id) {
  return occurrence_bindings("list_occurrence_bindings", occurrence_key_id, [this](const char* op, std::string_view key) {
    return lookup_rows::read_bindings(*backend_, op, key);
  });
}

// Follows the same path as the occurrence writes: prepare, stop on refusal, then insert. Storing a
// proof does not touch the subject's earlier proofs.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_location_proof(LocationProof proof) {
  auto prepared = prepare_location_proof(std::move(proof));
  if (!prepared) return fail(std::move(prepared.error()));
  return lookup_rows::insert_location_proof(*backend_, *prepared);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<std::vector<KeyRecord>> DialectDirectory<SqliteDialect>::lookup_keys_for_identity(std::string_view);
// The template bodies live in this .cpp, so other translation units can link only against the
// instantiations listed here. A new member needs one line per dialect; leaving one out compiles
// here and fails at link time where that dialect uses it.
template DirResult<std::vector<KeyRecord>> DialectDirectory<SqliteDialect>::list_keys_by_identity_type(std::string_view);
template DirResult<std::vector<IdentityOccurrenceRevocation>>
DialectDirectory<SqliteDialect>::list_identity_occurrence_revocations_for(std::string_view);
template DirResult<std::vector<IdentityOccurrence>> DialectDirectory<SqliteDialect>::list_identity_occurrences_for(
    std::string_view);
template DirResult<std::vector<LocationProof>> DialectDirectory<SqliteDialect>::list_location_proofs_for(std::string_view);
template DirResult<std::vector<KeyRecord>> DialectDirectory<PostgresDialect>::lookup_keys_for_identity(std::string_view);
template DirResult<std::vector<KeyRecord>> DialectDirectory<PostgresDialect>::list_keys_by_identity_type(std::string_view);
template DirResult<std::vector<IdentityOccurrenceRevocation>>
DialectDirectory<PostgresDialect>::list_identity_occurrence_revocations_for(std::string_view);
template DirResult<std::vector<IdentityOccurrence>> DialectDirectory<PostgresDialect>::list_identity_occurrences_for(
    std::string_view);
template DirResult<std::vector<LocationProof>> DialectDirectory<PostgresDialect>::list_location_proofs_for(std::string_view);
// The writes and the binding lookups follow, first for SQLite and then for PostgreSQL. Each
// signature must match its definition above, including by-value parameters, or the instantiation
// does not compile.
template DirResult<void> DialectDirectory<SqliteDialect>::put_identity_occurrence(IdentityOccurrence);
template DirResult<void> DialectDirectory<SqliteDialect>::put_identity_occurrence_revocation(IdentityOccurrenceRevocation);
template DirResult<std::optional<IdentityOccurrence>> DialectDirectory<SqliteDialect>::lookup_identity_for_occurrence(
    std::string_view);
template DirResult<std::vector<IdentityOccurrence>> DialectDirectory<SqliteDialect>::list_occurrence_bindings(std::string_view);
template DirResult<void> DialectDirectory<SqliteDialect>::put_location_proof(LocationProof);
// Instantiating for PostgreSQL also compiles the calls into lookup_rows with that backend type, so
// a row step declared for one dialect alone shows up as an error in this file.
template DirResult<void> DialectDirectory<PostgresDialect>::put_identity_occurrence(IdentityOccurrence);
template DirResult<void> DialectDirectory<PostgresDialect>::put_identity_occurrence_revocation(IdentityOccurrenceRevocation);
template DirResult<std::optional<IdentityOccurrence>> DialectDirectory<PostgresDialect>::lookup_identity_for_occurrence(
    std::string_view);
template DirResult<std::vector<IdentityOccurrence>> DialectDirectory<PostgresDialect>::list_occurrence_bindings(std::string_view);
template DirResult<void> DialectDirectory<PostgresDialect>::put_location_proof(LocationProof);

}  // namespace quarn::federation

// PostgreSQL bodies of the key reads by identity and by identity type. Same order and names as
// sqlite.cpp.
#include "federation/directory/backends.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/directory/location_proof/location_proof.hpp"
#include "federation/directory/lookup/lookup.hpp"
#include "federation/directory/occurrences/admission.hpp"
#include "federation/directory/occurrences/bindings.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

// key_id order compared bytewise, as on SQLite.
constexpr auto kKeysForIdentity =
    rows::pg_key_select("WHERE identity_ref = $1 ORDER BY key_id COLLATE \"C\"");

// An identity type can be shared by many keys, and the WHERE suffix sets no LIMIT, so the whole
// set is selected. COLLATE "C" keeps the database locale out of the order: "B" (0x42) comes before
// "a" (0x61), though many linguistic locales put them the other way round.
constexpr auto kKeysByIdentityType =
    rows::pg_key_select("WHERE identity_type = $1 ORDER BY key_id COLLATE \"C\"");

// No filter on valid_until and no join to the revocations: expired and revoked occurrences are
// listed too, and the caller has to judge them. The nine columns are the ones
// kBindingsOfOccurrence selects first, because pg_row_to_identity_occurrence decodes the rows of
// both statements; change the two lists together.
constexpr std::string_view kOccurrencesFor =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "dizoziz_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM quarnvorn.federation_identity_occurrences "
    "WHERE identity_key_id = $1 ORDER BY occurrence_key_id COLLATE \"C\" ASC";

// Every binding of an occurrence key with the effective_at of its revocation, if any; ordered in
// code (occurrences/bindings.hpp), as on SQLite.
constexpr std::string_view kBindingsOfOccurrence =
    "SELECT o.identity_key_id, o.occurrence_key_id, o.device_class, o.hardware_attestation, o.asserted_at, "
    "o.valid_until, o.dizoziz_row_hash, o.pubkey_x25519_base64, o.pubkey_ml_kem_768_base64, "
    "r.effective_at AS revoked_effective_at FROM quarnvorn.federation_identity_occurrences o "
    "LEFT JOIN quarnvorn.federation_identity_occurrence_revocations r ON r.identity_key_id = o.identity_key_id "
    "AND r.occurrence_key_id = o.occurrence_key_id WHERE o.occurrence_key_id = $1 "
    "ORDER BY o.identity_key_id COLLATE \"C\" ASC";

// There is no ON CONFLICT clause, unlike the revocation statement below, so a row that breaks a
// constraint fails the statement instead of replacing or skipping anything. $1 to $9 follow the
// order of the params array in insert_identity_occurrence.
constexpr std::string_view kInsertOccurrence =
    "INSERT INTO quarnvorn.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, dizoziz_row_hash, pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

using postgres_text::insert_failure;

// One conditional statement: a second revocation of the pair replaces the stored one only when it
// takes effect earlier (timestamps compare as instants); otherwise the stored row stands.
constexpr std::string_view kPutOccurrenceRevocation =
    "INSERT INTO quarnvorn.federation_identity_occurrence_revocations AS s (identity_key_id, occurrence_key_id, "
    "revoked_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (identity_key_id, occurrence_key_id) DO UPDATE SET revoked_at = EXCLUDED.revoked_at, "
    "effective_at = EXCLUDED.effective_at, reason = EXCLUDED.reason, witness_set = EXCLUDED.witness_set, "
    "dizoziz_row_hash = EXCLUDED.dizoziz_row_hash WHERE EXCLUDED.effective_at < s.effective_at";

// The ON CONFLICT target above needs a unique (identity_key_id, occurrence_key_id), so within one
// identity an occurrence key appears once and this order has no ties. Revocations whose
// effective_at still lies ahead are returned as well.
constexpr std::string_view kOccurrenceRevocationsFor =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, dizoziz_row_hash "
    "FROM quarnvorn.federation_identity_occurrence_revocations WHERE identity_key_id = $1 "
    "ORDER BY occurrence_key_id COLLATE \"C\" ASC";

// The resolution travels as a 4-byte integer (the client sends no 2-byte one) and is assigned to
// the smallint column.
constexpr std::string_view kInsertLocationProof =
    "INSERT INTO quarnvorn.federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
    "valid_until, attestation_evidence, withdrawn_at, dizoziz_row_hash) VALUES ($1, $2, $3::integer, $4, $5, $6, $7, $8)";

// Ties on asserted_at cannot occur for one subject (primary key).
constexpr std::string_view kLocationProofsFor =
    "SELECT subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
    "dizoziz_row_hash FROM quarnvorn.federation_location_proofs WHERE subject_key_id = $1 ORDER BY asserted_at ASC";

using Session = pg::PgSession<FederationError>;

// One row inserted in the step "insert <table>" (its foreign-key violation is the caller's), on
// one client taken with the pool's retries.
DirResult<void> insert_row(pg::PostgresBackend& backend, std::string_view table, std::string_view sql,
                           std::span<const pg::PgParam> params) {
  // insert_failure is given at checkout, while read_rows below passes no such handler, since
  // constraint violations arise from writes.
  auto session = Session::checkout_with_retry(backend, &insert_failure);
  if (!session) return fail(std::move(session.error()));
  // `table` is a label for the step, not the SQL table name: "identity_occurrence" gives "insert
  // identity_occurrence", the same step name the SQLite body uses. The statement itself names the
  // real table.
  auto inserted = session->exec("insert " + std::string(table), sql, params);
  if (!inserted) return fail(std::move(inserted.error()));
  // The row count is dropped on purpose of the contract: a revocation that loses to an earlier
  // stored one changes 0 rows and still counts as success.
  return {};
}

// Every row the statement yields for its one text argument, decoded, on one client taken with the
// pool's retries.
template <class Decode>
auto read_rows(pg::PostgresBackend& backend, std::string_view operation, std::string_view sql, Decode decode,
               std::string_view argument) -> DirResult<std::vector<Session::decoded_t<Decode>>> {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // The element type of the vector follows from what `decode` returns, so a new listing needs just
  // a statement and a matching decoder. The session is a local and stays checked out until the
  // rows have been decoded.
  return session->all(operation, sql, decode, argument);
}

// Fixes the decoder for both key listings. It fits any statement built by rows::pg_key_select;
// another column list would need its own decoder.
DirResult<std::vector<KeyRecord>> read_keys(pg::PostgresBackend& backend, const char* operation, std::string_view sql,
                                            std::string_view argument) {
  return read_rows(backend, operation, sql, rows::pg_row_to_key_record, argument);
}

}  // namespace

DirResult<void> lookup_rows::insert_identity_occurrence(pg::PostgresBackend& backend, const IdentityOccurrence& o) {
  // Position is the only link to the SQL: the first element is $1, the ninth $9. Reordering the
  // array without the column list would put values into the wrong columns, and neighbouring text
  // columns would accept them without an error. The two public keys hang on one optional, so a row
  // gets both or two NULLs, never one alone.
  const pg::PgParam params[] = {
      pg::text(o.identity_key_id),
      pg::text(o.occurrence_key_id),
      pg::text(o.device_class),
      pg::param(o.hardware_attestation),
      pg::PgDialect::time(o.asserted_at),
      pg::PgDialect::time(o.valid_until),
      pg::text(o.dizoziz_row_hash),
      o.encryption_pubkeys ? pg::text(o.encryption_pubkeys->x25519_base64) : pg::null(),
      o.encryption_pubkeys ? pg::text(o.encryption_pubkeys->ml_kem_768_base64) : pg::null(),
  };
  return insert_row(backend, "identity_occurrence", kInsertOccurrence, params);
}

// A single upsert decides everything, so no transaction is opened here, where the SQLite body
// needs one. With a stored effective_at of 10:00, a revocation for 09:00 overwrites all five
// non-key columns; one for 11:00, or for 10:00 again, fails the strict `<` and leaves the row as
// it was. All of these return success.
DirResult<void> lookup_rows::insert_identity_occurrence_revocation(pg::PostgresBackend& backend,
                                                                 const IdentityOccurrenceRevocation& r) {
  // Kept in a named local so that the JSON text outlives the parameter array and the insert_row
  // call that uses it.
  const std::string witnesses = string_list_json(r.witness_set);
  const pg::PgParam params[] = {
      pg::text(r.identity_key_id),   pg::text(r.occurrence_key_id), pg::PgDialect::time(r.revoked_at), pg::PgDialect::time(r.effective_at),
      pg::param(r.reason),             pg::jsonb(witnesses),          pg::text(r.dizoziz_row_hash),
  };
  return insert_row(backend, "identity_occurrence_revocation", kPutOccurrenceRevocation, params);
}

// Yields one row for each identity that the occurrence key is bound to, revoked or not. The LEFT
// JOIN keeps bindings without a revocation, and their revoked_effective_at is NULL.
DirResult<std::vector<OccurrenceBindingRow>> lookup_rows::read_bindings(pg::PostgresBackend& backend, const char* op,
                                                           std::string_view occurrence_key_id) {
  auto decode = [](const pg::PgRow& row) -> Result<OccurrenceBindingRow, FederationError> {
    // The shared decoder fills the occurrence; the joined revocation time is not part of that type
    // and is read separately below.
    auto o = rows::pg_row_to_identity_occurrence(row);
    if (!o) return fail(std::move(o.error()));
    // The column is found by its alias in kBindingsOfOccurrence, so the two names must change
    // together. NULL is a normal value here and means that the join matched no revocation; a value
    // that cannot be read fails the row.
    auto revoked = store::fed::pg_fed_col_opt_datetime(row, "revoked_effective_at");
    if (!revoked) return fail(std::move(revoked.error()));
    return OccurrenceBindingRow{std::move(*o), *revoked};
  };
  return read_rows(backend, op, kBindingsOfOccurrence, decode, occurrence_key_id);
}

// A plain insert: a proof with the same subject and asserted_at as a stored one violates the
// primary key and comes back as an error, and the stored proof stays.
DirResult<void> lookup_rows::insert_location_proof(pg::PostgresBackend& backend, const LocationProof& p) {
  // Evidence is tested for presence, not length: absent evidence becomes NULL, while evidence that
  // is present but empty is still sent as bytea. The resolution is narrowed to 32 bits to agree
  // with the $3::integer cast in the statement.
  const pg::PgParam params[] = {
      pg::text(p.subject_key_id),
      pg::text(p.cell_id),
      pg::int4(static_cast<std::int32_t>(p.cell_resolution)),
      pg::PgDialect::time(p.asserted_at),
      pg::PgDialect::time(p.valid_until),
      p.attestation_evidence ? pg::bytea(*p.attestation_evidence) : pg::null(),
      pg::PgDialect::time(p.withdrawn_at),
      pg::text(p.dizoziz_row_hash),
  };
  return insert_row(backend, "location_proof", kInsertLocationProof, params);
}

namespace lookup_rows {

DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(pg::PostgresBackend& backend,
                                                           std::string_view identity_ref) {
  return read_keys(backend, "lookup_keys_for_identity", kKeysForIdentity, identity_ref);
}

DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(pg::PostgresBackend& backend,
                                                             std::string_view identity_type) {
  return read_keys(backend, "list_keys_by_identity_type", kKeysByIdentityType, identity_type);
}

// Both pending and effective revocations are returned, in occurrence key order rather than by
// time.
DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
    pg::PostgresBackend& backend, std::string_view identity_key_id) {
  return read_rows(backend, "list_identity_occurrence_revocations_for", kOccurrenceRevocationsFor, rows::pg_row_to_identity_occurrence_revocation, identity_key_id);
}

DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(pg::PostgresBackend& backend,
                                                                         std::string_view identity_key_id) {
  return read_rows(backend, "list_identity_occurrences_for", kOccurrencesFor, rows::pg_row_to_identity_occurrence, identity_key_id);
}

// Withdrawn and expired proofs are included, with withdrawn_at and valid_until left for the caller
// to weigh. The SQL order is final here because the column compares as instants; the SQLite body
// has to sort again after reading.
DirResult<std::vector<LocationProof>> list_location_proofs_for(pg::PostgresBackend& backend,
                                                               std::string_view subject_key_id) {
  return read_rows(backend, "list_location_proofs_for", kLocationProofsFor, rows::pg_row_to_location_proof, subject_key_id);
}

}  // namespace lookup_rows
}  // namespace quarn::federation

// PostgreSQL bodies of the two federation-tier attestation reads. Same order and names as
// sqlite.cpp.
#include "federation/directory/attestations/lists/lists.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation::attestation_lists {
namespace {

namespace pg = store::pg;

// A uuid orders by its bytes, which is the order of its lower-case text on SQLite.
constexpr std::string_view kAttestationsFor =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at "
    "FROM quarnvorn.federation_attestations WHERE attested_key_id = $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

constexpr std::string_view kAttestationsBy =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at "
    "FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

DirResult<std::vector<Attestation>> read_attestations(pg::PostgresBackend& backend, const char* operation,
                                                      std::string_view sql, std::string_view key_id) {
  auto session = pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  return session->all(operation, sql, rows::pg_row_to_attestation, key_id);
}

}  // namespace

DirResult<std::vector<Attestation>> read(pg::PostgresBackend& backend, Listing listing, std::string_view key_id) {
  if (listing == Listing::About) return read_attestations(backend, "list_attestations_for", kAttestationsFor, key_id);
  return read_attestations(backend, "list_attestations_by", kAttestationsBy, key_id);
}

}  // namespace quarn::federation::attestation_lists

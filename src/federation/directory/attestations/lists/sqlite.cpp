// SQLite bodies of the two federation-tier attestation reads: about a subject key (slot 9) and
// issued by an attesting key (slot 10). Both read every matching row, newest asserted_at first.
#include <algorithm>

#include "federation/directory/attestations/lists/lists.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::attestation_lists {
namespace {

// The twenty attestation columns, selected by name so the row decoder finds each one. Rows with
// the same instant come back by attestation_id, descending, so both backends answer alike.
constexpr const char* kAttestationsFor =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

constexpr const char* kAttestationsBy =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

DirResult<std::vector<Attestation>> read_attestations(store::SqliteBackend& backend, const char* operation,
                                                      const char* sql, std::string_view key_id) {
  DirResult<std::vector<Attestation>> out;
  {
    auto s = store::SqliteSession<FederationError>::lock(backend, operation);
    if (!s) return fail(std::move(s.error()));
    out = s->all(store::StepNames::same(operation), sql, rows::sqlite_row_to_attestation, key_id);
  }
  // The stored texts may differ in fraction width or use SQLite's own form: the instants decide
  // (the statement's id order stays within one instant).
  if (out) {
    std::stable_sort(out->begin(), out->end(),
                     [](const Attestation& a, const Attestation& b) { return a.asserted_at > b.asserted_at; });
  }
  return out;
}

}  // namespace

DirResult<std::vector<Attestation>> read(store::SqliteBackend& backend, Listing listing, std::string_view key_id) {
  if (listing == Listing::About) return read_attestations(backend, "list_attestations_for", kAttestationsFor, key_id);
  return read_attestations(backend, "list_attestations_by", kAttestationsBy, key_id);
}

}  // namespace quarn::federation::attestation_lists

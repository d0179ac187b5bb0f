// PostgreSQL bodies of the federation row decoders, in the order of the SQLite bodies. Columns are
// read through the typed getters; the first failing read ends the decode with its
// "decode column {}: {}". A table with a column description (tables.hpp) is read by the generic
// decoder, in the description's order or the one listed here; the others are read by hand.
#include <array>
#include <string_view>

#include "federation/rows/shared.hpp"
#include "federation/rows/rows.hpp"
#include "federation/rows/tables.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/federation/pg_decode.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rows {

using namespace store::fed;  // NOLINT: the generic decoders and column reads these bodies are built on
namespace {

// Leaves `var` in the enclosing scope as the whole Result, so `*var` is the value and, for a
// column that may be NULL, `**var` is the value inside the optional. It expands to several
// statements, one of them a return: it cannot be the unbraced body of an `if`, and the enclosing
// function must return a Result that accepts the same error.
#define FED_TRY(var, expr)  \
  auto var = (expr);        \
  if (!var) return fail(std::move(var.error()))

// Strips the JSON reader's error down to its message, so the caller can put the column's name in
// front of it.
Result<std::vector<std::string>, std::string> string_list(const json::Value& v) {
  auto r = json::decode_value<std::vector<std::string>>(v);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// ---- read orders where they are not the description's -------------------------------------------
// The stored hash and the lists are read first.

constexpr std::string_view kKeyRecordOrder[] = {
    "original_content_hash", "roles", "attestation_evidence", "key_id", "pubkey_ed25519_base64",
    "pubkey_ml_dsa_65_base64", "algorithm", "identity_type", "identity_ref", "valid_from", "valid_until",
    "registration_envelope", "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
    "pqc_completed_at", "dizoziz_row_hash"};

// The first failing read ends the decode, so this order decides which column a doubly damaged row
// names: with both original_content_hash and reason unreadable, the failure names
// original_content_hash. Reordering the entries changes that text.
constexpr std::string_view kRevocationOrder[] = {
    "original_content_hash", "revocation_id", "revoked_key_id", "revoking_key_id", "reason", "revoked_at",
    "effective_at", "revocation_envelope", "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id",
    "scrub_timestamp", "pqc_completed_at", "observed_region", "dizoziz_row_hash"};

// Three columns come ahead of the identifiers here: the content hash, subject_key_ids and
// withdraws_admission_rule. An attestation with a bad withdraws_admission_rule and a bad
// attestation_id therefore fails on the former.
constexpr std::string_view kAttestationOrder[] = {
    "original_content_hash", "subject_key_ids", "withdraws_admission_rule", "attestation_id", "attesting_key_id",
    "attested_key_id", "attestation_type", "weight", "asserted_at", "expires_at", "attestation_envelope",
    "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at",
    "dizoziz_row_hash", "cohort_scope", "tier", "promoted_at"};

// Only the member list moves to the front; dizoziz_row_hash stays last, unlike
// original_content_hash in the tables above.
constexpr std::string_view kFamilyOrder[] = {"members",    "family_key_id",      "family_name",
                                             "founded_at", "consensus_protocol", "consensus_protocol_entrenched",
                                             "dizoziz_row_hash"};

// Both members and policy_blob precede the key, so either one fails the row before
// community_key_id is looked at.
constexpr std::string_view kCommunityOrder[] = {"members",    "policy_blob",        "community_key_id", "community_name",
                                                "founded_at", "consensus_protocol", "dizoziz_row_hash"};

// Also governs the signed form of the record, which reads its own two columns and then decodes the
// rest through pg_row_to_partner_record.
constexpr std::string_view kPartnerRecordOrder[] = {
    "revision", "deployment_limit", "offline_grace_hours", "attestation_id", "license_id", "partner_id", "org_id",
    "license_type", "max_autonomy_tier", "requires_supervisor", "status", "issued_at", "expires_at", "asserted_at",
    "signed_envelope", "withdrawn_at", "dizoziz_row_hash"};

// The removal tables differ only in the names of their first three columns.
constexpr std::array<std::string_view, 7> removal_order(std::string_view group, std::string_view member,
                                                        std::string_view time) {
  // The three arguments fill positions 1 to 3 between fixed names. The views point at the callers'
  // text, so the arguments must outlive the array; the string literals passed below do.
  return {"witness_set", group, member, time, "effective_at", "reason", "dizoziz_row_hash"};
}
// Gives witness_set, identity_key_id, occurrence_key_id, revoked_at, effective_at, reason,
// dizoziz_row_hash. This table calls its time revoked_at, where the two membership tables say
// removed_at.
constexpr auto kIdentityOccurrenceRevocationOrder = removal_order("identity_key_id", "occurrence_key_id", "revoked_at");
constexpr auto kFamilyMembershipRevocationOrder =
    removal_order("family_key_id", "removed_identity_key_id", "removed_at");
constexpr auto kCommunityMembershipRevocationOrder =
    removal_order("community_key_id", "removed_identity_key_id", "removed_at");

// cell_resolution is read before the subject and the cell, so a resolution that cannot be read is
// what the failure names.
constexpr std::string_view kLocationProofOrder[] = {
    "cell_resolution", "subject_key_id", "cell_id", "asserted_at", "valid_until", "attestation_evidence",
    "withdrawn_at", "dizoziz_row_hash"};

}  // namespace


// Fails in two wordings: a column that cannot be read keeps the column read's own error, while
// JSON that is not a list of strings answers "witness_set deserialize: " and the reader's message.
Result<std::vector<std::string>, FederationError> pg_witness_set_column(const PgRow& row) {
  FED_TRY(value, pg_fed_col_json(row, "witness_set"));
  auto list = string_list(*value);
  if (!list) return fail(FederationError::backend("witness_set deserialize: " + list.error()));
  return std::move(*list);
}

// Columns are found by name, which is why the read order may differ from the select list in
// key_select.hpp: that list starts with key_id, this decode with original_content_hash. Both must
// still name the same eighteen columns.
Result<rec::KeyRecord, FederationError> pg_row_to_key_record(const PgRow& row) {
  return pg_decode<tables::kKeyRecord, kKeyRecordOrder>(row);
}

Result<rec::Revocation, FederationError> pg_row_to_revocation(const PgRow& row) {
  return pg_decode<tables::kRevocation, kRevocationOrder>(row);
}

Result<rec::Attestation, FederationError> pg_row_to_attestation(const PgRow& row) {
  return pg_decode<tables::kAttestation, kAttestationOrder>(row);
}

// The row is decoded in full before anything is written, so a row that fails to decode leaves
// `out` as it was, and text already gathered there from earlier rows stays whole.
Result<void, FederationError> pg_append_attestation_json(const PgRow& row, std::string& out) {
  FED_TRY(record, pg_row_to_attestation(row));
  json::encode_into(out, *record);
  return {};
}

Result<rec::Family, FederationError> pg_row_to_family(const PgRow& row) {
  return pg_decode<tables::kFamily, kFamilyOrder>(row);
}

Result<rec::Community, FederationError> pg_row_to_community(const PgRow& row) {
  return pg_decode<tables::kCommunity, kCommunityOrder>(row);
}

// Reads every column before interpreting a word, so an unreadable retired_at is reported ahead of
// an unknown scope_kind. After that the scope, the dimension and the deliberation are checked in
// turn, and the first that does not fit fails the row.
Result<Goal, FederationError> pg_row_to_goal(const PgRow& row) {
  Goal g;
  FED_TRY(id, pg_fed_col_uuid(row, "goal_id"));
  FED_TRY(declared_by, pg_fed_col_string(row, "declared_by_key_id"));
  FED_TRY(declared, pg_fed_col_datetime(row, "declared_at"));
  FED_TRY(text, pg_fed_col_string(row, "goal_text"));
  FED_TRY(scope_kind, pg_fed_col_string(row, "scope_kind"));
  // Read as optional because only the cohort scope needs it. For the other two kinds its value is
  // ignored, present or not.
  FED_TRY(cohort_id, pg_fed_col_opt_string(row, "scope_cohort_id"));
  FED_TRY(dimension_text, pg_fed_col_string(row, "meta_dimension"));
  FED_TRY(rationale, pg_fed_col_string(row, "meta_rationale"));
  FED_TRY(deliberation, pg_fed_col_opt_json(row, "meta_deliberation"));
  FED_TRY(retired, pg_fed_col_opt_datetime(row, "retired_at"));
  if (*scope_kind == "single_declarer") {
    g.scope.v = GoalScope::SingleDeclarer{};
  } else if (*scope_kind == "federation") {
    g.scope.v = GoalScope::Federation{};
  } else if (*scope_kind == "cohort") {
    // The outer Result has already succeeded here; this tests the optional inside it. A cohort
    // goal without its cohort is refused rather than given an empty id.
    if (!*cohort_id) {
      return fail(FederationError::backend("scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"));
    }
    g.scope.v = GoalScope::Cohort{std::move(**cohort_id)};
  } else {
    // The failure matters because a fresh GoalScope already holds SingleDeclarer, its first
    // alternative: falling through would turn an unknown word into a single-declarer goal.
    return fail(FederationError::backend("unknown scope_kind: " + *scope_kind));
  }
  // The match is exact and case-sensitive: "wonder" is accepted, "Wonder" fails the row.
  auto dimension = parse_goal_dimension(*dimension_text);
  if (!dimension) return fail(FederationError::backend("unknown meta_dimension: " + *dimension_text));
  // A SQL NULL and a stored JSON null both mean that there is no deliberation. Any other value
  // must decode as a reference, or the whole goal fails.
  if (*deliberation && !(*deliberation)->is_null()) {
    auto ref = deliberation_ref_from_value(**deliberation);
    if (!ref) return fail(FederationError::backend("deliberation_ref decode: " + ref.error()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  g.goal_id = std::move(*id);
  g.declared_by_key_id = std::move(*declared_by);
  g.declared_at = *declared;
  g.goal_text = std::move(*text);
  g.meta_goal_alignment.dimension = *dimension;
  g.meta_goal_alignment.rationale = std::move(*rationale);
  g.retired_at = *retired;
  return g;
}

// Both vocabulary words are read and checked before the remaining columns, so a row with an
// unknown trust_type and a NULL trusted_by reports the trust_type.
Result<rec::TrustRow, FederationError> pg_row_to_trust_row(const PgRow& row) {
  rec::TrustRow t;
  FED_TRY(type_text, pg_fed_col_string(row, "trust_type"));
  FED_TRY(relationship_text, pg_fed_col_string(row, "trust_relationship"));
  auto type = rec::trust_type_from_text(*type_text);
  if (!type) return fail(FederationError::backend("unknown trust_type: " + *type_text));
  auto relationship = rec::trust_relationship_from_text(*relationship_text);
  if (!relationship) return fail(FederationError::backend("unknown trust_relationship: " + *relationship_text));
  // Read as optional so that a NULL gets its own message. The statement behind the row is expected
  // to select only rows where trusted_by is set, since the record holds it as a plain value.
  FED_TRY(trusted_by, pg_fed_col_opt_string(row, "trusted_by"));
  if (!*trusted_by) {
    return fail(FederationError::backend("pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"));
  }
  FED_TRY(key, pg_fed_col_string(row, "key_id"));
  FED_TRY(domains, pg_fed_col_opt_string_list(row, "trust_domains"));
  FED_TRY(trusted, pg_fed_col_datetime(row, "trusted_at"));
  FED_TRY(expires, pg_fed_col_opt_datetime(row, "expires_at"));
  t.key = std::move(*key);
  t.trust_type = *type;
  t.trust_relationship = *relationship;
  t.trust_domains = std::move(*domains);
  t.trusted_by = std::move(**trusted_by);
  t.trusted_at = *trusted;
  t.expires_at = *expires;
  return t;
}

// With no order list given, the columns are read in the order of the table's description, so
// reordering the description also changes which failure is reported first.
Result<rec::Organization, FederationError> pg_row_to_organization(const PgRow& row) {
  return pg_decode<tables::kOrganization>(row);
}

Result<rec::OrgMembership, FederationError> pg_row_to_org_membership(const PgRow& row) {
  return pg_decode<tables::kOrgMembership>(row);
}

// As with attestations, `out` grows only once the whole row has decoded.
Result<void, FederationError> pg_append_org_membership_json(const PgRow& row, std::string& out) {
  FED_TRY(record, pg_row_to_org_membership(row));
  json::encode_into(out, *record);
  return {};
}

Result<rec::PartnerRecord, FederationError> pg_row_to_partner_record(const PgRow& row) {
  return pg_decode<tables::kPartnerRecord, kPartnerRecordOrder>(row);
}

// The row must carry steward_signatures and threshold beside all the partner columns. The
// signatures are decoded before the partner record is read, so malformed signatures are reported
// even when a partner column is bad too.
Result<SignedPartnerRecord, FederationError> pg_row_to_signed_partner_record(const PgRow& row) {
  FED_TRY(signatures_value, pg_fed_col_json(row, "steward_signatures"));
  FED_TRY(threshold, pg_fed_col_i32(row, "threshold"));
  auto signatures = json::decode_value<std::vector<rec::ThresholdSignature>>(*signatures_value);
  if (!signatures) {
    return fail(FederationError::backend("deserialize steward signatures: " + signatures.error().message()));
  }
  FED_TRY(record, pg_row_to_partner_record(row));
  // Sign-extended first: a stored -1 reads as the largest threshold, never as a small one.
  return SignedPartnerRecord{std::move(*record), std::move(*signatures),
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(*threshold))};
}

// The description covers the stored form of the row, not the record itself, so this takes two
// steps: decode the stored form, then let occurrence_record build the record from it.
Result<rec::IdentityOccurrence, FederationError> pg_row_to_identity_occurrence(const PgRow& row) {
  auto stored = pg_decode<tables::kIdentityOccurrence>(row);
  if (!stored) return fail(std::move(stored.error()));
  return tables::occurrence_record(std::move(*stored));
}

// Shares its read order with the two membership removals below apart from the names in positions 1
// to 3, so in all three a bad witness_set is reported first.
Result<rec::IdentityOccurrenceRevocation, FederationError> pg_row_to_identity_occurrence_revocation(
    const PgRow& row) {
  return pg_decode<tables::kIdentityOccurrenceRevocation, kIdentityOccurrenceRevocationOrder>(row);
}

Result<rec::FamilyMembershipRevocation, FederationError> pg_row_to_family_membership_revocation(const PgRow& row) {
  return pg_decode<tables::kFamilyMembershipRevocation, kFamilyMembershipRevocationOrder>(row);
}

Result<rec::CommunityMembershipRevocation, FederationError> pg_row_to_community_membership_revocation(
    const PgRow& row) {
  return pg_decode<tables::kCommunityMembershipRevocation, kCommunityMembershipRevocationOrder>(row);
}

Result<LocationProof, FederationError> pg_row_to_location_proof(const PgRow& row) {
  return pg_decode<tables::kLocationProof, kLocationProofOrder>(row);
}

Result<HardCaseEvent, FederationError> pg_row_to_hard_case_event(const PgRow& row) {
  return pg_decode<tables::kHardCaseEvent>(row);
}

Result<rec::BlackholeRecord, FederationError> pg_row_to_blackhole_record(const PgRow& row) {
  return pg_decode<tables::kBlackholeRecord>(row);
}

// Here the statement's select list is the contract, not the column names. Swapping transport_kind
// and destination in a query would raise no failure, as both are text, and would fill the wrong
// members.
Result<TransportDestination, FederationError> pg_row_to_transport_destination(const PgRow& row) {
  return pg_decode_by_position<tables::kTransportDestination>(row);
}

// One row that cannot be read fails the listing, so a caller never mistakes a partial list of
// destinations for the full one.
Result<std::vector<TransportDestination>, FederationError> pg_rows_to_transport_destinations(const PgRows& rows) {
  return pg_rows_decode(rows, pg_row_to_transport_destination);
}

// `removed_at` goes both in and out, so a caller looping over rows needs a fresh, empty optional
// for each: one left filled by a removed peer would mark the next peer removed without its column
// being read. It is assigned only after the last check that can fail, so a failed row leaves it
// unchanged.
Result<rec::PeerMetadataRow, FederationError> pg_row_to_peer_metadata(const PgRow& row,
                                                                     std::optional<Timestamp>& removed_at,
                                                                     Timestamp updated_at) {
  FED_TRY(key_id, pg_fed_col_string(row, "key_id"));
  FED_TRY(alias, pg_fed_col_opt_string(row, "alias"));
  FED_TRY(trust_text, pg_fed_col_string(row, "trust"));
  auto trust = rec::trust_class_from_text(*trust_text);
  if (!trust) return fail(peer_trust_error(*trust_text));
  FED_TRY(notes, pg_fed_col_opt_string(row, "notes"));
  FED_TRY(policy, pg_fed_col_opt_json(row, "policy_blob"));
  FED_TRY(transport, pg_fed_col_opt_string(row, "transport_identity"));
  // Kept as a Result instead of going through FED_TRY: an inserted_at that cannot be read does not
  // fail the row, and updated_at takes its place further down.
  auto inserted = pg_fed_col_datetime(row, "inserted_at");
  // An empty optional here means that the caller does not know, not that the peer is live, so the
  // column has to be asked.
  if (!removed_at) {
    // A removal mark that cannot be read fails the row: reading it as absent would show a removed
    // peer as live.
    FED_TRY(stored, pg_fed_col_opt_datetime(row, "removed_at"));
    // Writes through the reference, so the caller learns the stored mark as well as finding it in
    // the record.
    removed_at = *stored;
  }
  rec::PeerMetadataRow r;
  r.key_id = std::move(*key_id);
  r.alias = std::move(*alias);
  r.trust = *trust;
  r.notes = std::move(*notes);
  r.policy_blob = std::move(*policy);
  r.transport_identity = std::move(*transport);
  r.removed_at = removed_at;
  r.inserted_at = inserted ? *inserted : updated_at;
  r.updated_at = updated_at;
  return r;
}

// `table` must be the one the statement selected from: it picks the names of the id and envelope
// columns, while the signature column is called the same in all three tables.
Result<HybridPendingRow, FederationError> pg_row_to_pending(const PgRow& row, PendingTable table) {
  const PendingColumns names = pending_columns(table);
  FED_TRY(id, pg_fed_col_string(row, names.id));
  FED_TRY(envelope, pg_fed_col_json(row, names.envelope));
  FED_TRY(signature, pg_fed_col_string(row, "scrub_signature_classical"));
  return HybridPendingRow{std::move(*id), std::move(*envelope), std::move(*signature)};
}

// The lambda binds `table`, because the row decoder passed to pg_rows_decode is given nothing but
// the row.
Result<std::vector<HybridPendingRow>, FederationError> pg_rows_to_pending(const PgRows& rows, PendingTable table) {
  return pg_rows_decode(rows, [table](const PgRow& row) { return pg_row_to_pending(row, table); });
}

#undef FED_TRY

}  // namespace quarn::federation::rows

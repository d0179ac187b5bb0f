// SQLite bodies of the federation row decoders. Each reads its columns in a fixed order and ends
// at the first failure, so the error a caller sees for a row with several faults is always the
// same one. A table with a column description (tables.hpp) is read by the generic decoder through
// the steps listed here; the others are read by hand.
#include <array>

#include "federation/rows/shared.hpp"
#include "federation/rows/rows.hpp"
#include "federation/rows/tables.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/federation/row_step.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/federation/sqlite_decode.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rows {

using namespace store::fed;  // NOLINT: the generic decoders and column reads these bodies are built on
namespace {

using store::rows::fetch;
using store::rows::finish;
using store::rows::Step;

// Decodes single SQLite rows into federation records. Most functions pass a column description,
// usually with a read order, to sqlite_decode; goals, trust rows, steward signatures and peer
// metadata are read by hand through SqliteFields. The hand-written readers rely on the macro
// below, which declares a variable and returns the error from the enclosing function, so it must
// stand as a full statement where that error type can be returned. Each of them also holds a memo
// per thread that outlives the call. The page key at the end copies two columns out of a row so
// that they remain usable afterwards.
#define FED_TRY(var, expr)  \
  auto var = (expr);        \
  if (!var) return fail(std::move(var.error()))

// A JSON array of strings, white space around it allowed; the reader's message on failure.
Result<std::vector<std::string>, std::string> string_list(std::string_view text) {
  auto r = json::decode<std::vector<std::string>>(text);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// The column's place in this statement, for conversion failures that have no fixed position.
int position_of(SqliteFields& f, std::string_view name) {
  // A name that cannot be resolved gives -1, so the conversion error is still built instead of
  // being replaced by a lookup error.
  auto i = f.index(name);
  return i ? *i : -1;
}

// ---- read orders ---------------------------------------------------------------------------------
// Stored times, hashes and lists are fetched as views early and converted where the record's
// order reaches them; an envelope is parsed as soon as it is read.

constexpr Step kKeyRecordSteps[] = {
    "registration_envelope", fetch("original_content_hash"), fetch("valid_from"), fetch("valid_until"),
    fetch("scrub_timestamp"), fetch("pqc_completed_at"), "roles", "attestation_evidence", "key_id",
    "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type", "identity_ref",
    finish("valid_from"), finish("valid_until"), finish("original_content_hash"), "scrub_signature_classical",
    "scrub_signature_pqc", "scrub_key_id", finish("scrub_timestamp"), finish("pqc_completed_at"),
    "dizoziz_row_hash"};

// Each fetch needs a finish of the same name later in the list. Here revoked_at is converted only
// after the plain text columns up to reason, so a row with an unreadable reason and a malformed
// revoked_at reports reason.
constexpr Step kRevocationSteps[] = {
    "revocation_envelope", fetch("original_content_hash"), fetch("revoked_at"), fetch("effective_at"),
    fetch("scrub_timestamp"), fetch("pqc_completed_at"), "observed_region", "revocation_id", "revoked_key_id",
    "revoking_key_id", "reason", finish("revoked_at"), finish("effective_at"), finish("original_content_hash"),
    "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", finish("scrub_timestamp"),
    finish("pqc_completed_at"), "dizoziz_row_hash"};

// Unlike the two lists above, all four times are converted straight after the fetches, before any
// plain column is read. The content hash is converted last, so a malformed hash is reported only
// when everything else in the row has decoded.
constexpr Step kAttestationSteps[] = {
    "attestation_envelope", fetch("original_content_hash"), fetch("asserted_at"), fetch("expires_at"),
    fetch("scrub_timestamp"), fetch("pqc_completed_at"), finish("asserted_at"), finish("expires_at"),
    finish("scrub_timestamp"), finish("pqc_completed_at"), "subject_key_ids", "withdraws_admission_rule",
    "attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "weight",
    "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "dizoziz_row_hash", "cohort_scope", "tier",
    "promoted_at", finish("original_content_hash")};

// The member list and the entrenched flag come before the names. A malformed founded_at is
// reported after a fault in either name but before one in consensus_protocol.
constexpr Step kFamilySteps[] = {"members",       fetch("founded_at"),  "consensus_protocol_entrenched",
                                  "family_key_id", "family_name",        finish("founded_at"),
                                  "consensus_protocol", "dizoziz_row_hash"};

// Differs from the family order in reading policy_blob second and in having no entrenched flag.
constexpr Step kCommunitySteps[] = {"members",          "policy_blob",    fetch("founded_at"),
                                     "community_key_id", "community_name", finish("founded_at"),
                                     "consensus_protocol", "dizoziz_row_hash"};

// The three times are fetched before the envelope is parsed. withdrawn_at is converted apart from
// the other two, after the signatures, so a bad signature column is reported ahead of a malformed
// withdrawal time.
constexpr Step kOrganizationSteps[] = {
    fetch("asserted_at"), fetch("valid_until"), fetch("withdrawn_at"), "signed_envelope", "attestation_id", "org_id",
    "name", "org_type", "parent_org_id", "partner_id", "status", finish("asserted_at"), finish("valid_until"),
    "attesting_key_id", "ed25519_signature_base64", "mldsa65_signature_base64", finish("withdrawn_at"),
    "dizoziz_row_hash"};

// Follows the organization order, with user_id, org_id and role in the middle, and again converts
// withdrawn_at after both signatures.
constexpr Step kOrgMembershipSteps[] = {
    fetch("asserted_at"), fetch("valid_until"), fetch("withdrawn_at"), "signed_envelope", "attestation_id", "user_id",
    "org_id", "role", "status", finish("asserted_at"), finish("valid_until"), "attesting_key_id",
    "ed25519_signature_base64", "mldsa65_signature_base64", finish("withdrawn_at"), "dizoziz_row_hash"};

// The revision, the limits and the supervisor flag are read before the envelope. All four times
// are converted together after status, in the order issued, expires, asserted, withdrawn.
constexpr Step kPartnerRecordSteps[] = {
    fetch("issued_at"), fetch("expires_at"), fetch("asserted_at"), fetch("withdrawn_at"), "revision",
    "deployment_limit", "offline_grace_hours", "requires_supervisor", "signed_envelope", "attestation_id",
    "license_id", "partner_id", "org_id", "license_type", "max_autonomy_tier", "status", finish("issued_at"),
    finish("expires_at"), finish("asserted_at"), finish("withdrawn_at"), "dizoziz_row_hash"};

// Both encryption key columns are read ahead of the identifiers, so a fault in either is reported
// before one in identity_key_id.
constexpr Step kIdentityOccurrenceSteps[] = {
    fetch("asserted_at"),   fetch("valid_until"),   "pubkey_x25519_base64", "pubkey_ml_kem_768_base64",
    "identity_key_id",      "occurrence_key_id",    "device_class",         "hardware_attestation",
    finish("asserted_at"),  finish("valid_until"),  "dizoziz_row_hash"};

// The removal tables differ only in the names of their first three columns.
constexpr std::array<Step, 10> removal_steps(const char* group, const char* member, const char* time) {
  // witness_set is fetched third but converted after reason. A row with a malformed effective_at
  // and a malformed witness list therefore reports effective_at.
  return {fetch(time),  fetch("effective_at"), fetch("witness_set"),  Step(group), Step(member), finish(time),
          finish("effective_at"), "reason", finish("witness_set"), "dizoziz_row_hash"};
}
// Occurrences name their time column revoked_at, where the two membership tables use removed_at.
// The list is built at compile time because it is passed to sqlite_decode as a template argument.
constexpr auto kIdentityOccurrenceRevocationSteps = removal_steps("identity_key_id", "occurrence_key_id", "revoked_at");
constexpr auto kFamilyMembershipRevocationSteps =
    removal_steps("family_key_id", "removed_identity_key_id", "removed_at");
constexpr auto kCommunityMembershipRevocationSteps =
    removal_steps("community_key_id", "removed_identity_key_id", "removed_at");

// withdrawn_at is converted after attestation_evidence, while the other two times are converted
// before it.
constexpr Step kLocationProofSteps[] = {
    fetch("asserted_at"),   fetch("valid_until"),   fetch("withdrawn_at"),  "cell_resolution",
    "subject_key_id",       "cell_id",              finish("asserted_at"),  finish("valid_until"),
    "attestation_evidence", finish("withdrawn_at"), "dizoziz_row_hash"};

// The detail text is fetched first but converted only after the four plain columns. This is the
// one list here without a dizoziz_row_hash step.
constexpr Step kHardCaseEventSteps[] = {fetch("detail"),  fetch("emitted_at"), "event_id",        "kind",
                                        "target_key_id",  "subject_key_id",    finish("detail"), finish("emitted_at")};

}  // namespace

// Only the text is passed in, so a failure names the fixed position 5 whatever the column order of
// the caller's statement.
Result<std::vector<std::string>, SqliteError> sqlite_witness_set_column(std::string_view text) {
  auto list = string_list(text);
  if (!list) return fail(sqlite_conversion_error(5, "witness_set", list.error()));
  return std::move(*list);
}


Result<rec::KeyRecord, SqliteError> sqlite_row_to_key_record(const SqliteRow& row) {
  return sqlite_decode<tables::kKeyRecord, kKeyRecordSteps>(row);
}

Result<rec::Revocation, SqliteError> sqlite_row_to_revocation(const SqliteRow& row) {
  return sqlite_decode<tables::kRevocation, kRevocationSteps>(row);
}

Result<rec::Attestation, SqliteError> sqlite_row_to_attestation(const SqliteRow& row) {
  return sqlite_decode<tables::kAttestation, kAttestationSteps>(row);
}

// The row is decoded completely before anything is appended, so a row that fails to decode leaves
// out as it was.
Result<void, SqliteError> sqlite_append_attestation_json(const SqliteRow& row, std::string& out) {
  FED_TRY(record, sqlite_row_to_attestation(row));
  json::encode_into(out, *record);
  return {};
}

Result<rec::Family, SqliteError> sqlite_row_to_family(const SqliteRow& row) {
  return sqlite_decode<tables::kFamily, kFamilySteps>(row);
}

Result<rec::Community, SqliteError> sqlite_row_to_community(const SqliteRow& row) {
  return sqlite_decode<tables::kCommunity, kCommunitySteps>(row);
}

// Conversion errors carry fixed column positions: 0 for goal_id, 4 and 5 for the scope, 6 for the
// dimension and 8 for the deliberation. The order of the reads decides which fault is reported, so
// moving a line can change the error for a row with several.
Result<Goal, SqliteError> sqlite_row_to_goal(const SqliteRow& row) {
  // One memo per thread needs no lock. It is declared before f, which is built on it and must not
  // outlive it.
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  Goal g;
  FED_TRY(id_text, f.text_view("goal_id"));
  // The record holds the normalized spelling, while the error message quotes the text as it was
  // stored.
  auto id = normalize_uuid_text(*id_text);
  if (!id) return fail(sqlite_conversion_error(0, "goal_id", fmt::concat("invalid UUID: ", *id_text)));
  g.goal_id = std::move(*id);
  // Only the text is taken here; the conversion waits until declared_by_key_id has been read. A
  // row with an unknown scope_kind and a malformed declared_at therefore reports scope_kind.
  FED_TRY(declared_at, f.text_view("declared_at"));
  FED_TRY(scope_kind, f.text_view("scope_kind"));
  // Read for every scope kind, so a failure to read it comes before an unknown scope_kind. Its
  // value is used only for "cohort".
  FED_TRY(cohort_id, f.opt_text("scope_cohort_id"));
  if (*scope_kind == "single_declarer") {
    g.scope.v = GoalScope::SingleDeclarer{};
  } else if (*scope_kind == "federation") {
    g.scope.v = GoalScope::Federation{};
  } else if (*scope_kind == "cohort") {
    // The cohort id is required only in this branch. The test must come before the move below,
    // which dereferences the optional.
    if (!*cohort_id) {
      return fail(sqlite_conversion_error(5, "scope_cohort_id",
                                          "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
    }
    g.scope.v = GoalScope::Cohort{std::move(**cohort_id)};
  } else {
    return fail(sqlite_conversion_error(4, "scope_kind", fmt::concat("unknown scope_kind: ", *scope_kind)));
  }
  FED_TRY(dimension_text, f.text_view("meta_dimension"));
  auto dimension = parse_goal_dimension(*dimension_text);
  if (!dimension) {
    return fail(sqlite_conversion_error(6, "meta_dimension", fmt::concat("unknown meta_dimension: ", *dimension_text)));
  }
  g.meta_goal_alignment.dimension = *dimension;
  FED_TRY(rationale, f.text("meta_rationale"));
  g.meta_goal_alignment.rationale = std::move(*rationale);
  FED_TRY(deliberation, f.opt_text_view("meta_deliberation"));
  // NULL and empty text both mean that there is no reference; other text must decode as one.
  if (*deliberation && !(*deliberation)->empty()) {
    auto ref = deliberation_ref_from_json_text(**deliberation);
    if (!ref) return fail(sqlite_conversion_error(8, "meta_deliberation", ref.error()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  FED_TRY(retired_at, f.opt_text_view("retired_at"));
  FED_TRY(declared_by, f.text("declared_by_key_id"));
  g.declared_by_key_id = std::move(*declared_by);
  FED_TRY(declared, sqlite_stored_time(*declared_at));
  g.declared_at = *declared;
  FED_TRY(text, f.text("goal_text"));
  g.goal_text = std::move(*text);
  // The last conversion, so a malformed retired_at is reported only after goal_text has been read.
  FED_TRY(retired, sqlite_stored_time(*retired_at));
  g.retired_at = *retired;
  return g;
}

// Both vocabulary columns are read before either is interpreted, so an unreadable
// trust_relationship is reported ahead of an unknown trust_type.
Result<rec::TrustRow, SqliteError> sqlite_row_to_trust_row(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::TrustRow t;
  FED_TRY(type_text, f.text_view("trust_type"));
  FED_TRY(relationship_text, f.text_view("trust_relationship"));
  auto type = rec::trust_type_from_text(*type_text);
  if (!type) return fail(sqlite_conversion_error(1, "trust_type", fmt::concat("unknown trust_type: ", *type_text)));
  auto relationship = rec::trust_relationship_from_text(*relationship_text);
  if (!relationship) {
    return fail(sqlite_conversion_error(2, "trust_relationship",
                                        fmt::concat("unknown trust_relationship: ", *relationship_text)));
  }
  t.trust_type = *type;
  t.trust_relationship = *relationship;
  FED_TRY(domains, f.opt_text_view("trust_domains"));
  // NULL and empty text leave trust_domains at its initial value, while "[]" is decoded and
  // assigned as a list with no entries.
  if (*domains && !(*domains)->empty()) {
    auto list = string_list(**domains);
    if (!list) return fail(sqlite_conversion_error(3, "trust_domains", list.error()));
    t.trust_domains = std::move(*list);
  }
  FED_TRY(trusted_by, f.text("trusted_by"));
  FED_TRY(trusted_at, f.text_view("trusted_at"));
  FED_TRY(expires_at, f.opt_text_view("expires_at"));
  FED_TRY(key, f.text("key_id"));
  // Both times are converted once all the text columns have been read, trusted_at first, so a
  // missing key_id is reported before a malformed time.
  FED_TRY(trusted, sqlite_stored_time(*trusted_at));
  FED_TRY(expires, sqlite_stored_time(*expires_at));
  t.key = std::move(*key);
  t.trusted_by = std::move(*trusted_by);
  t.trusted_at = *trusted;
  t.expires_at = *expires;
  return t;
}

Result<rec::Organization, SqliteError> sqlite_row_to_organization(const SqliteRow& row) {
  return sqlite_decode<tables::kOrganization, kOrganizationSteps>(row);
}

Result<rec::OrgMembership, SqliteError> sqlite_row_to_org_membership(const SqliteRow& row) {
  return sqlite_decode<tables::kOrgMembership, kOrgMembershipSteps>(row);
}

// As with attestations, out is touched only after the whole row has decoded.
Result<void, SqliteError> sqlite_append_org_membership_json(const SqliteRow& row, std::string& out) {
  FED_TRY(record, sqlite_row_to_org_membership(row));
  json::encode_into(out, *record);
  return {};
}

Result<rec::PartnerRecord, SqliteError> sqlite_row_to_partner_record(const SqliteRow& row) {
  return sqlite_decode<tables::kPartnerRecord, kPartnerRecordSteps>(row);
}

// Reads a partner row that also carries steward signatures and a threshold. The partner columns
// are decoded first, so their faults are reported before those of the two extra columns.
Result<SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  FED_TRY(record, sqlite_row_to_partner_record(row));
  SqliteFields f(row, memo);
  FED_TRY(signatures_text, f.text_view("steward_signatures"));
  auto signatures = json::decode<std::vector<rec::ThresholdSignature>>(*signatures_text);
  if (!signatures) {
    // The position is looked up by name because this column has no fixed place across statements.
    return fail(sqlite_conversion_error(position_of(f, "steward_signatures"), "steward_signatures",
                                        signatures.error().message()));
  }
  FED_TRY(threshold, f.i64("threshold"));
  return SignedPartnerRecord{std::move(*record), std::move(*signatures), static_cast<std::uint64_t>(*threshold)};
}

Result<rec::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(const SqliteRow& row) {
  // The generic decoder fills an intermediate shape first, and occurrence_record then turns it
  // into the record callers receive. Decode errors leave before that step.
  auto stored = sqlite_decode<tables::kIdentityOccurrence, kIdentityOccurrenceSteps>(row);
  if (!stored) return fail(std::move(stored.error()));
  return tables::occurrence_record(std::move(*stored));
}

Result<rec::IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const SqliteRow& row) {
  return sqlite_decode<tables::kIdentityOccurrenceRevocation, kIdentityOccurrenceRevocationSteps>(row);
}

Result<rec::FamilyMembershipRevocation, SqliteError> sqlite_row_to_family_membership_revocation(const SqliteRow& row) {
  return sqlite_decode<tables::kFamilyMembershipRevocation, kFamilyMembershipRevocationSteps>(row);
}

Result<rec::CommunityMembershipRevocation, SqliteError> sqlite_row_to_community_membership_revocation(
    const SqliteRow& row) {
  return sqlite_decode<tables::kCommunityMembershipRevocation, kCommunityMembershipRevocationSteps>(row);
}

Result<LocationProof, SqliteError> sqlite_row_to_location_proof(const SqliteRow& row) {
  return sqlite_decode<tables::kLocationProof, kLocationProofSteps>(row);
}

Result<HardCaseEvent, SqliteError> sqlite_row_to_hard_case_event(const SqliteRow& row) {
  return sqlite_decode<tables::kHardCaseEvent, kHardCaseEventSteps>(row);
}

Result<TransportDestination, SqliteError> sqlite_row_to_transport_destination(const SqliteRow& row) {
  // No step list is passed, so the read order is the one sqlite_decode uses by default for this
  // description.
  return sqlite_decode<tables::kTransportDestination>(row);
}

Result<rec::BlackholeRecord, SqliteError> sqlite_row_to_blackhole_record(const SqliteRow& row) {
  return sqlite_decode<tables::kBlackholeRecord>(row);
}

// Works in two stages: the columns are read with SQLite errors, then peer_metadata_from_raw checks
// the contents. Any column failure is therefore reported before an unknown trust value or a
// malformed policy.
Result<rec::PeerMetadataRow, FederationError> sqlite_row_to_peer_metadata(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  // The reads sit in a lambda because FED_TRY returns from the function around it, and the outer
  // function has a different error type.
  auto read = [&]() -> Result<std::tuple<PeerMetadataRaw, std::optional<Timestamp>, Timestamp>, SqliteError> {
    PeerMetadataRaw raw;
    FED_TRY(key_id, f.text("key_id"));
    FED_TRY(alias, f.opt_text("alias"));
    FED_TRY(trust, f.text("trust"));
    FED_TRY(notes, f.opt_text("notes"));
    FED_TRY(policy, f.opt_text("policy_blob"));
    FED_TRY(transport, f.opt_text("transport_identity"));
    // Kept as text and parsed later by peer_metadata_from_raw. A malformed inserted_at is thus
    // reported after a malformed removed_at or updated_at, although it is read before them.
    FED_TRY(inserted, f.text("inserted_at"));
    FED_TRY(removed_text, f.opt_text_view("removed_at"));
    FED_TRY(removed, sqlite_stored_time(*removed_text));
    FED_TRY(updated_text, f.text_view("updated_at"));
    FED_TRY(updated, sqlite_stored_time(*updated_text));
    raw.key_id = std::move(*key_id);
    raw.alias = std::move(*alias);
    raw.trust = std::move(*trust);
    raw.notes = std::move(*notes);
    raw.policy_blob = std::move(*policy);
    raw.transport_identity = std::move(*transport);
    raw.inserted_at = std::move(*inserted);
    return std::make_tuple(std::move(raw), *removed, *updated);
  };
  auto columns = read();
  // Only the message of the SQLite error is carried over into the backend error.
  if (!columns) return fail(FederationError::backend(columns.error().message));
  // The names refer to the tuple inside columns, so raw can be moved on without a copy.
  auto& [raw, removed, updated] = *columns;
  return peer_metadata_from_raw(std::move(raw), removed, updated);
}

#undef FED_TRY

// Remembers the paging columns of a row as text. Column positions are looked up on the first call
// and reused, so one object must be fed rows with the same column layout.
Result<void, SqliteError> SqlitePageKey::keep(const SqliteRow& row) {
  if (at_column_ < 0) {
    auto at = row.column_named("asserted_at");
    if (!at) return fail(std::move(at.error()));
    auto id = row.column_named("attestation_id");
    if (!id) return fail(std::move(id.error()));
    // Both positions are set only after both lookups have succeeded. If one fails, at_column_
    // stays negative and the next call looks both up again.
    at_column_ = *at;
    id_column_ = *id;
  }
  // Both texts are read before either is stored, so a failed read leaves the previous key whole
  // and never pairs a new time with an old id.
  auto at = row.text_view(at_column_);
  if (!at) return fail(std::move(at.error()));
  auto id = row.text_view(id_column_);
  if (!id) return fail(std::move(id.error()));
  // Assigning copies the characters, so the key does not depend on the row once this returns.
  asserted_at_.assign(*at);
  attestation_id_.assign(*id);
  return {};
}

// The time is converted on request, not for each row kept. keep() does not check its format, so a
// malformed time first shows up here.
Result<json::Timestamp, SqliteError> SqlitePageKey::asserted_at() const {
  return sqlite_stored_time(std::string_view(asserted_at_));
}

}  // namespace quarn::federation::rows

// DialectDirectory<Dialect>: the implementation of FederationDirectory, one class over either
// dialect: SqliteFederationDirectory over the engine's SQLite connection, PostgresFederationDirectory
// over its PostgreSQL pool. It holds a counted reference to its backend, so a directory handle keeps
// the connection or pool alive for as long as it lives.
//
// Where a body lives. Every operation below is declared once, for both dialects.
//   - An operation that is built has either
//     (a) one body for both dialects, a generic definition in its feature's store.cpp that makes the
//         checks and decisions and runs one dialect step, a free function overloaded on the backend
//         type (declared in the feature's store.hpp, defined in <feature>/sqlite.cpp and
//         <feature>/postgres.cpp); store.cpp explicitly instantiates the member for both dialects
//         (key_registration/store.cpp is the model); or
//     (b) one body per dialect, an explicit specialisation of the member written in the dialect's
//         file of its feature folder (<feature>/sqlite.cpp and <feature>/postgres.cpp, same order,
//         same names):
//             template <>
//             DirResult<void> SqliteFederationDirectory::record_hard_case(HardCaseEvent event) { ... }
//     Either way no definition of it is visible in dialect_directory.cpp.
//   - An operation whose subsystem is not built yet has one generic definition, for every dialect,
//     in dialect_directory.cpp; it answers "not implemented: <operation>".
// dialect_directory.cpp also holds the explicit instantiations of both classes. An explicit
// instantiation instantiates only the members defined at that point, so it produces the generic
// bodies and never a member that has dialect bodies: no generic body can stand in for a dialect
// body, and a missing dialect body is a link error rather than a silent "not implemented". To build
// an operation, move its declaration to the first list, delete its generic definition here and
// write its body in one of the two forms above.
//
// The language asks that an explicit specialisation be declared before any use that would
// instantiate the member. Within a file the compiler enforces it ("specialization after
// instantiation"): a file declares a body before its own bodies call it. Across files the compiler
// cannot check it, and does not need to: a built member has no generic definition outside its own
// store.cpp, so no other file can instantiate anything in place of its body. There is deliberately no `extern template`
// here: it would count as an instantiation of every member in the files that define the
// specialisations.
#pragma once

#include <memory>

#include "federation/directory/directory.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/replication/admission_gate.hpp"
#include "federation/rules/axis_schema.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation {

// The two dialects: each names the backend its bodies run on.
struct SqliteDialect {
  using Backend = store::SqliteBackend;
};
struct PostgresDialect {
  using Backend = store::pg::PostgresBackend;
};

template <class Dialect>
class DialectDirectory final : public FederationDirectory {
 public:
  using Backend = typename Dialect::Backend;

  explicit DialectDirectory(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  const std::shared_ptr<Backend>& backend() const { return backend_; }
  // The evidence policy of tovrel-holder keys this directory admits with.
  std::shared_ptr<const AttestationEvidencePolicy> evidence_policy() const { return evidence_policy_.snapshot(); }
  // The axis-schema resolver the attestation write path asks (NoAxisSchemas until replaced), and the
  // tier-ingest step that reads it at each write.
  const std::shared_ptr<rules::AxisSchemaSlot>& axis_schemas() const { return axis_schemas_; }
  rules::AttestationStep axis_schema_step() const { return rules::axis_schema_step(axis_schemas_); }
  // The host's trust admission gate on this directory's backend, for its attestation and revocation
  // writes: admits when none is installed.
  DirResult<void> admission_check(std::string_view attesting_key_id) const {
    return replication::check_directory_write(*backend_, attesting_key_id);
  }

  // ---- built: one body per dialect -------------------------------------------------------------
  DirResult<void> put_public_key(KeyRecord record) override;
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) override;
  DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) override;
  DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) override;
  DirResult<void> put_attestation(Attestation attestation) override;
  DirResult<std::string> attestation_upsert_local(LocalAttestationInput input) override;
  DirResult<std::string> attestation_insert_local(LocalAttestationInput input) override;
  DirResult<std::vector<Attestation>> list_attestations_for(std::string_view attested_key_id) override;
  DirResult<std::vector<Attestation>> list_attestations_by(std::string_view attesting_key_id) override;
  DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view content_hash) override;
  DirResult<void> put_revocation(Revocation revocation) override;
  DirResult<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) override;
  DirResult<void> put_identity_occurrence(IdentityOccurrence occurrence) override;
  DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view identity_key_id) override;
  DirResult<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view occurrence_key_id) override;
  DirResult<void> put_family(Family family) override;
  DirResult<bool> add_family_member(std::string_view family_key_id, FamilyMember member) override;
  DirResult<std::optional<Family>> lookup_family(std::string_view family_key_id) override;
  DirResult<std::vector<Family>> list_families_for_member(std::string_view member_identity_key_id) override;
  DirResult<void> put_community(Community community) override;
  DirResult<std::optional<Community>> lookup_community(std::string_view community_key_id) override;
  DirResult<std::vector<Community>> list_communities_for_member(std::string_view member_identity_key_id) override;
  DirResult<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) override;
  DirResult<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) override;
  DirResult<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) override;
  DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(std::string_view identity_key_id) override;
  DirResult<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(std::string_view family_key_id) override;
  DirResult<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(std::string_view community_key_id) override;
  DirResult<void> put_location_proof(LocationProof proof) override;
  DirResult<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject_key_id) override;
  DirResult<std::vector<Community>> communities_containing(std::string_view cell_id) override;
  DirResult<bool> add_community_member(std::string_view community_key_id, CommunityMember member) override;
  DirResult<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64, std::string_view scrub_signature_pqc) override;
  DirResult<void> attach_attestation_pqc_signature(std::string_view attestation_id, std::string_view scrub_signature_pqc) override;
  DirResult<void> attach_revocation_pqc_signature(std::string_view revocation_id, std::string_view scrub_signature_pqc) override;
  DirResult<std::optional<Attestation>> get_attestation(std::string_view attestation_id) override;
  DirResult<bool> promote_attestation(std::string_view attestation_id, std::string_view original_content_hash, std::string_view scrub_signature_classical, std::string_view scrub_signature_pqc, std::string_view scrub_key_id, Timestamp scrub_timestamp) override;
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit) override;
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit) override;
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit) override;
  DirResult<void> grant_trust(TrustGrant grant) override;
  DirResult<void> revoke_trust(std::string_view key, std::string_view revoked_by) override;
  DirResult<std::optional<TrustRow>> lookup_trust(std::string_view key) override;
  DirResult<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) override;
  DirResult<void> record_hard_case(HardCaseEvent event) override;
  DirResult<std::vector<WholenessWitnessRow>> list_wholeness_witnesses_for_peer(std::string_view peer_id) override;
  DirResult<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) override;
  DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<Timestamp> since) override;
  DirResult<std::vector<IdentityOccurrence>> list_occurrence_bindings(std::string_view occurrence_key_id) override;
  DirResult<std::vector<DelegationWalkRow>> delegation_rows_by(std::string_view attesting_key_id, Timestamp at) override;
  DirResult<std::vector<Revocation>> revocations_for_keys(std::span<const std::string> key_ids) override;
  DirResult<bool> key_revoked_at(std::string_view key_id, Timestamp at) override;
  DirResult<void> attach_own_revocation_pqc(std::string_view revocation_id, std::string_view scrub_signature_pqc, std::optional<std::string_view> own_pqc_pubkey_b64) override;
  DirResult<std::optional<std::string>> stored_retraction_id(std::string_view attestation_type, std::string_view attesting_key_id, std::string_view reference) override;

  // ---- not built yet: the generic body in dialect_directory.cpp ---------------------------------
  DirResult<void> put_organization(SignedOrganization signed_organization, std::span<const ThresholdMember> key_directory, std::span<const std::string> root_stewards) override;
  DirResult<void> put_org_membership(SignedOrgMembership signed_membership, std::span<const ThresholdMember> key_directory, std::span<const std::string> root_stewards) override;
  DirResult<void> put_partner_record(SignedPartnerRecord record, std::span<const ThresholdMember> steward_roster) override;
  DirResult<std::vector<Organization>> list_organizations_for(std::string_view org_id) override;
  DirResult<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id) override;
  DirResult<std::vector<PartnerRecord>> list_partner_records_for(std::string_view license_id) override;
  DirResult<std::vector<Organization>> list_organizations_since(std::optional<Timestamp> since, std::uint32_t limit) override;
  DirResult<std::vector<OrgMembership>> list_org_memberships_since(std::optional<Timestamp> since, std::uint32_t limit) override;
  DirResult<std::vector<PartnerRecord>> list_partner_records_since(std::optional<Timestamp> since, std::uint32_t limit) override;
  DirResult<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(std::optional<Timestamp> since, std::uint32_t limit) override;
  DirResult<std::uint32_t> supersede(CohortKind cohort, json::Value snapshot, std::optional<json::Value> change_authorization) override;
  DirResult<std::vector<GroupVersion>> list_group_versions(CohortKind cohort, std::string_view group_key_id) override;
  DirResult<void> put_goal(Goal goal) override;
  DirResult<std::optional<Goal>> get_goal(Uuid goal_id) override;
  DirResult<std::vector<Goal>> list_goals(GoalsFilter filter) override;
  DirResult<bool> retire_goal(Uuid goal_id, Timestamp retired_at) override;
  DirResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64, std::string_view identity_type, std::optional<std::string> transport_identity) override;
  DirResult<void> remove_peer_record(std::string_view key_id, bool hard) override;
  DirResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string> alias) override;
  DirResult<void> update_peer_trust(std::string_view key_id, TrustClass trust) override;
  DirResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string> notes) override;
  DirResult<void> update_peer_policy(std::string_view key_id, json::Value policy_blob) override;
  DirResult<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id) override;
  DirResult<std::optional<SharedInstanceLease>> try_acquire_shared_instance(std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname, std::optional<Duration> stale_after) override;
  DirResult<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease) override;
  DirResult<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view instance_name) override;
  DirResult<void> release_shared_instance_lease(const SharedInstanceLease& lease) override;
  DirResult<void> put_transport_destination(const TransportDestination& destination) override;
  DirResult<std::vector<TransportDestination>> list_transport_destinations_for(std::string_view occurrence_key_id) override;
  DirResult<bool> remove_transport_destination(std::string_view occurrence_key_id, std::string_view transport_kind, std::string_view destination) override;
  DirResult<std::vector<HardCaseEvent>> list_hard_case_events(HardCaseFilter filter) override;
  DirResult<void> put_wholeness_witness(const WholenessWitness& witness, std::string_view signature, std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id, std::string_view ed25519_pubkey_base64, std::optional<std::string_view> ml_dsa_65_pubkey_base64, std::optional<std::span<const std::string>> leaves) override;

 private:
  std::shared_ptr<Backend> backend_;
  EvidencePolicyCell evidence_policy_;
  std::shared_ptr<rules::AxisSchemaSlot> axis_schemas_ = std::make_shared<rules::AxisSchemaSlot>();
};

using SqliteFederationDirectory = DialectDirectory<SqliteDialect>;
using PostgresFederationDirectory = DialectDirectory<PostgresDialect>;

}  // namespace quarn::federation

// FederationDirectory: the one store contract through which every federation record is written and
// read, on either backend. Engine code, the shared federation rules and sibling extension modules
// (through the capsule "quarn_dizoziz::federation_directory") all call these operations.
//
// The 110 operations are declared in slot order and the slot order is part of the module's
// outward contract: a sibling that calls slot 101 must reach record_hard_case, slot 0
// put_public_key. The virtual table therefore lists them in exactly this order, slot N at index N
// (the destructor comes last so it shifts nothing); tests/federation/directory checks it.
//
// Two kinds of operation:
//   required (R): one body per dialect, in DialectDirectory<SqliteDialect> and
//                 DialectDirectory<PostgresDialect> (federation/directory/backends.hpp);
//   provided (P): one body written against this interface, reaching storage only through the
//                 other operations; declared `final` so no backend can replace it and both
//                 backends answer alike.
// A body that belongs to a subsystem not built yet answers
// FederationError::backend("not implemented: <operation>").
//
// Calls are synchronous: each runs to completion on the calling thread and returns its result or
// a FederationError. Nothing is stored when an error is returned, except that a provided operation
// keeps what its earlier nested operations already committed. Operations never hold a backend lock
// while they wait for another operation, so any of them may call any other.
//
// Argument conventions: std::string_view is borrowed text, std::string owned text, std::span a
// borrowed list, std::vector an owned one; records are taken by value.
//
// Where the provided bodies live: the federation rules (slots 7, 8, 11, 18, 45, 69, 70, 106, 107,
// 109) in federation/rules/, handed the directory by federation/directory/provided/rules.cpp; the
// cohort bodies (slots 46-49, 51-57, 60-68) still answer "not implemented" in provided/provided.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/records.hpp"
#include "federation/rules/delegation_row.hpp"
#include "util/result.hpp"

namespace quarn::engine {
struct BackendDispatch;
class Engine;
}

namespace quarn::federation {

template <class T>
using DirResult = Result<T, FederationError>;

class FederationDirectory {
 public:
  FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;

  // ---- keys, attestations, revocations (slots 0-14) ----------------------------------------------
  /*  0 R */ virtual DirResult<void> put_public_key(KeyRecord record) = 0;
  /*  1 R */ virtual DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) = 0;
  /*  2 R */ virtual DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) = 0;
  /*  3 R */ virtual DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) = 0;
  /*  4 R */ virtual DirResult<void> put_attestation(Attestation attestation) = 0;
  /*  5 R */ virtual DirResult<std::string> attestation_upsert_local(LocalAttestationInput input) = 0;
  /*  6 R */ virtual DirResult<std::string> attestation_insert_local(LocalAttestationInput input) = 0;
  /*  7 P */ virtual DirResult<std::vector<std::string>> attestation_upsert_local_many(
      std::vector<LocalAttestationInput> inputs) final;
  /*  8 P */ virtual DirResult<std::vector<std::string>> attestation_insert_local_many(
      std::vector<LocalAttestationInput> inputs) final;
  /*  9 R */ virtual DirResult<std::vector<Attestation>> list_attestations_for(std::string_view attested_key_id) = 0;
  /* 10 R */ virtual DirResult<std::vector<Attestation>> list_attestations_by(std::string_view attesting_key_id) = 0;
  // The `scores` attestations of trusted-publisher keys rating the content; empty (nothing read)
  // unless the hash is 64 hex digits.
  /* 11 P */ virtual DirResult<std::vector<Attestation>> trusted_publisher_scores_for_content(
      std::string_view content_hash) final;
  /* 12 R */ virtual DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view content_hash) = 0;
  /* 13 R */ virtual DirResult<void> put_revocation(Revocation revocation) = 0;
  // Latest effective_at first.
  /* 14 R */ virtual DirResult<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) = 0;

  // ---- identity occurrences, families, communities (slots 15-34) ---------------------------------
  /* 15 R */ virtual DirResult<void> put_identity_occurrence(IdentityOccurrence occurrence) = 0;
  /* 16 R */ virtual DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) = 0;
  // Of several bindings of the key: a live one first (valid_until not reached, no occurrence
  // revocation in effect), then the newest asserted_at, then identity_key_id bytewise.
  /* 17 R */ virtual DirResult<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) = 0;
  // The encryption keys of the binding of slot 17, absent once its valid_until has passed.
  /* 18 P */ virtual DirResult<std::optional<EncryptionPubkeys>> identity_for_occurrence_at(
      std::string_view occurrence_key_id) final;
  /* 19 R */ virtual DirResult<void> put_family(Family family) = 0;
  // True on a genuine add, false when the key is already on the roster.
  /* 20 R */ virtual DirResult<bool> add_family_member(std::string_view family_key_id, FamilyMember member) = 0;
  /* 21 R */ virtual DirResult<std::optional<Family>> lookup_family(std::string_view family_key_id) = 0;
  /* 22 R */ virtual DirResult<std::vector<Family>> list_families_for_member(
      std::string_view member_identity_key_id) = 0;
  /* 23 R */ virtual DirResult<void> put_community(Community community) = 0;
  /* 24 R */ virtual DirResult<std::optional<Community>> lookup_community(std::string_view community_key_id) = 0;
  /* 25 R */ virtual DirResult<std::vector<Community>> list_communities_for_member(
      std::string_view member_identity_key_id) = 0;
  /* 26 R */ virtual DirResult<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) = 0;
  /* 27 R */ virtual DirResult<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) = 0;
  /* 28 R */ virtual DirResult<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) = 0;
  /* 29 R */ virtual DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) = 0;
  /* 30 R */ virtual DirResult<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) = 0;
  /* 31 R */ virtual DirResult<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) = 0;
  /* 32 R */ virtual DirResult<void> put_location_proof(LocationProof proof) = 0;
  // Earliest asserted_at first.
  /* 33 R */ virtual DirResult<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject_key_id) = 0;
  /* 34 R */ virtual DirResult<std::vector<Community>> communities_containing(std::string_view cell_id) = 0;

  // ---- organizations and partner records (slots 35-44) -------------------------------------------
  /* 35 R */ virtual DirResult<void> put_organization(SignedOrganization signed_organization,
                                                       std::span<const ThresholdMember> key_directory,
                                                       std::span<const std::string> root_stewards) = 0;
  /* 36 R */ virtual DirResult<void> put_org_membership(SignedOrgMembership signed_membership,
                                                         std::span<const ThresholdMember> key_directory,
                                                         std::span<const std::string> root_stewards) = 0;
  /* 37 R */ virtual DirResult<void> put_partner_record(SignedPartnerRecord record,
                                                         std::span<const ThresholdMember> steward_roster) = 0;
  /* 38 R */ virtual DirResult<std::vector<Organization>> list_organizations_for(std::string_view org_id) = 0;
  /* 39 R */ virtual DirResult<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id) = 0;
  /* 40 R */ virtual DirResult<std::vector<PartnerRecord>> list_partner_records_for(std::string_view license_id) = 0;
  // By (asserted_at, attestation_id), asserted after `since` (all when absent), at most `limit`.
  /* 41 R */ virtual DirResult<std::vector<Organization>> list_organizations_since(std::optional<Timestamp> since,
                                                                                    std::uint32_t limit) = 0;
  /* 42 R */ virtual DirResult<std::vector<OrgMembership>> list_org_memberships_since(std::optional<Timestamp> since,
                                                                                       std::uint32_t limit) = 0;
  /* 43 R */ virtual DirResult<std::vector<PartnerRecord>> list_partner_records_since(std::optional<Timestamp> since,
                                                                                       std::uint32_t limit) = 0;
  /* 44 R */ virtual DirResult<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(
      std::optional<Timestamp> since, std::uint32_t limit) = 0;

  // ---- active views and cohorts (slots 45-68) ----------------------------------------------------
  /* 45 P */ virtual DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_active(
      std::string_view identity_key_id) final;
  /* 46 P */ virtual DirResult<std::vector<Family>> list_families_for_member_active(
      std::string_view member_identity_key_id) final;
  /* 47 P */ virtual DirResult<std::vector<Community>> list_communities_for_member_active(
      std::string_view member_identity_key_id) final;
  /* 48 P */ virtual DirResult<std::vector<FamilyMember>> active_family_members(std::string_view family_key_id) final;
  /* 49 P */ virtual DirResult<std::vector<CommunityMember>> active_community_members(
      std::string_view community_key_id) final;
  /* 50 R */ virtual DirResult<bool> add_community_member(std::string_view community_key_id,
                                                           CommunityMember member) = 0;
  /* 51 P */ virtual DirResult<std::vector<RosterMember>> active_members(CohortKind cohort,
                                                                          std::string_view group_key_id) final;
  // Fails when an active member has no key row.
  /* 52 P */ virtual DirResult<std::vector<KeyRecord>> active_member_keys(CohortKind cohort,
                                                                           std::string_view group_key_id) final;
  /* 53 P */ virtual DirResult<std::optional<GroupRef>> lookup_group(CohortKind cohort,
                                                                     std::string_view group_key_id) final;
  /* 54 P */ virtual DirResult<std::vector<GroupRef>> groups_of(CohortKind cohort, std::string_view member_key_id) final;
  /* 55 P */ virtual DirResult<bool> add_member(CohortKind cohort, std::string_view group_key_id,
                                                RosterMember member) final;
  /* 56 P */ virtual DirResult<void> revoke_member(CohortKind cohort, std::string_view group_key_id,
                                                   std::string_view removed_key_id, RevokeSpec spec) final;
  /* 57 P */ virtual DirResult<bool> swap_member(CohortKind cohort, std::string_view group_key_id,
                                                 std::string_view out_key_id, RosterMember incoming,
                                                 RevokeSpec spec) final;
  /* 58 R */ virtual DirResult<std::uint32_t> supersede(CohortKind cohort, json::Value snapshot,
                                                        std::optional<json::Value> change_authorization) = 0;
  /* 59 R */ virtual DirResult<std::vector<GroupVersion>> list_group_versions(CohortKind cohort,
                                                                               std::string_view group_key_id) = 0;
  /* 60 P */ virtual DirResult<std::uint32_t> supersede_family(Family content,
                                                              std::optional<json::Value> authorization) final;
  /* 61 P */ virtual DirResult<std::uint32_t> supersede_community(Community content,
                                                                 std::optional<json::Value> authorization) final;
  /* 62 P */ virtual DirResult<std::vector<GroupVersion>> group_history(CohortKind cohort,
                                                                         std::string_view group_key_id) final;
  /* 63 P */ virtual DirResult<std::optional<GroupVersion>> group_at(CohortKind cohort, std::string_view group_key_id,
                                                                     std::uint32_t version) final;
  /* 64 P */ virtual DirResult<void> verify_membership_quorum(CohortKind cohort, std::string_view group_key_id,
                                                              const json::Value& change_envelope,
                                                              std::span<const ThresholdSignature> signatures) final;
  /* 65 P */ virtual DirResult<MembershipChangeBasis> membership_change_basis(CohortKind cohort,
                                                                              std::string_view group_key_id) final;
  /* 66 P */ virtual DirResult<json::Value> build_membership_change_envelope(
      CohortKind cohort, std::string_view group_key_id, std::span<const std::string> new_member_key_ids,
      bool entrenched, std::optional<std::string_view> consensus_protocol) final;
  /* 67 P */ virtual DirResult<std::uint32_t> supersede_family_with_quorum(
      Family content, json::Value change_envelope, std::vector<ThresholdSignature> signatures) final;
  /* 68 P */ virtual DirResult<std::uint32_t> supersede_community_with_quorum(
      Community content, json::Value change_envelope, std::vector<ThresholdSignature> signatures) final;

  // ---- delegation, scope, post-quantum completion (slots 69-78) ----------------------------------
  // Federation-tier delegates_to attestations about the key, each attestation_id once.
  /* 69 P */ virtual DirResult<std::vector<Attestation>> delegations_to(std::string_view key_id) final;
  // A refusal is FederationError::write_scope_refused.
  /* 70 P */ virtual DirResult<void> check_write_scope(std::string_view writer_key, std::string_view write_path,
                                                       std::string_view cohort_scope,
                                                       std::optional<std::string_view> target) final;
  /* 71 R */ virtual DirResult<void> attach_key_pqc_signature(std::string_view key_id,
                                                              std::string_view pubkey_ml_dsa_65_base64,
                                                              std::string_view scrub_signature_pqc) = 0;
  /* 72 R */ virtual DirResult<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                      std::string_view scrub_signature_pqc) = 0;
  /* 73 R */ virtual DirResult<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                     std::string_view scrub_signature_pqc) = 0;
  /* 74 R */ virtual DirResult<std::optional<Attestation>> get_attestation(std::string_view attestation_id) = 0;
  // True when a local-tier row was promoted, false when it is already federation tier.
  /* 75 R */ virtual DirResult<bool> promote_attestation(std::string_view attestation_id,
                                                         std::string_view original_content_hash,
                                                         std::string_view scrub_signature_classical,
                                                         std::string_view scrub_signature_pqc,
                                                         std::string_view scrub_key_id, Timestamp scrub_timestamp) = 0;
  // Earliest valid_from / asserted_at / revoked_at first, at most `limit`.
  /* 76 R */ virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit) = 0;
  /* 77 R */ virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit) = 0;
  /* 78 R */ virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit) = 0;

  // ---- key trust, goals, peers (slots 79-93) -----------------------------------------------------
  /* 79 R */ virtual DirResult<void> grant_trust(TrustGrant grant) = 0;
  // Revoking an expired grant changes nothing.
  /* 80 R */ virtual DirResult<void> revoke_trust(std::string_view key, std::string_view revoked_by) = 0;
  /* 81 R */ virtual DirResult<std::optional<TrustRow>> lookup_trust(std::string_view key) = 0;
  /* 82 R */ virtual DirResult<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) = 0;
  /* 83 R */ virtual DirResult<void> put_goal(Goal goal) = 0;
  /* 84 R */ virtual DirResult<std::optional<Goal>> get_goal(Uuid goal_id) = 0;
  // By (declared_at, goal_id).
  /* 85 R */ virtual DirResult<std::vector<Goal>> list_goals(GoalsFilter filter) = 0;
  // False when no goal has that id.
  /* 86 R */ virtual DirResult<bool> retire_goal(Uuid goal_id, Timestamp retired_at) = 0;
  /* 87 R */ virtual DirResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                                      std::string_view identity_type,
                                                      std::optional<std::string> transport_identity) = 0;
  /* 88 R */ virtual DirResult<void> remove_peer_record(std::string_view key_id, bool hard) = 0;
  /* 89 R */ virtual DirResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string> alias) = 0;
  /* 90 R */ virtual DirResult<void> update_peer_trust(std::string_view key_id, TrustClass trust) = 0;
  /* 91 R */ virtual DirResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string> notes) = 0;
  /* 92 R */ virtual DirResult<void> update_peer_policy(std::string_view key_id, json::Value policy_blob) = 0;
  /* 93 R */ virtual DirResult<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id) = 0;

  // ---- shared-instance leases and transport destinations (slots 94-100) --------------------------
  // Absent when a live owner holds the lease. stale_after: 30 s when absent or beyond a signed
  // 64-bit count of milliseconds.
  /* 94 R */ virtual DirResult<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname,
      std::optional<Duration> stale_after) = 0;
  // Absent when the caller no longer holds the lease.
  /* 95 R */ virtual DirResult<std::optional<SharedInstanceLease>> heartbeat_shared_instance(
      const SharedInstanceLease& lease) = 0;
  /* 96 R */ virtual DirResult<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) = 0;
  /* 97 R */ virtual DirResult<void> release_shared_instance_lease(const SharedInstanceLease& lease) = 0;
  /* 98 R */ virtual DirResult<void> put_transport_destination(const TransportDestination& destination) = 0;
  // By (transport_kind, destination).
  /* 99 R */ virtual DirResult<std::vector<TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) = 0;
  // True when a row was removed.
  /*100 R */ virtual DirResult<bool> remove_transport_destination(std::string_view occurrence_key_id,
                                                                  std::string_view transport_kind,
                                                                  std::string_view destination) = 0;

  // ---- hard cases, witnesses, consent (slots 101-109) --------------------------------------------
  // An event whose event_id is already stored leaves the stored row unchanged.
  /*101 R */ virtual DirResult<void> record_hard_case(HardCaseEvent event) = 0;
  // Latest emitted_at first, ties by event_id descending.
  /*102 R */ virtual DirResult<std::vector<HardCaseEvent>> list_hard_case_events(HardCaseFilter filter) = 0;
  // The witness admission runs first; `leaves`, when given, rebuild the root that must match.
  /*103 R */ virtual DirResult<void> put_wholeness_witness(const WholenessWitness& witness, std::string_view signature,
                                                           std::optional<std::string_view> signature_ml_dsa_65,
                                                           std::string_view pqc_key_id,
                                                           std::string_view ed25519_pubkey_base64,
                                                           std::optional<std::string_view> ml_dsa_65_pubkey_base64,
                                                           std::optional<std::span<const std::string>> leaves) = 0;
  // Latest observed_at_unix_ms first, ties by epoch_id descending.
  /*104 R */ virtual DirResult<std::vector<WholenessWitnessRow>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) = 0;
  /*105 R */ virtual DirResult<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) = 0;
  // Each equivocation is also recorded through slot 101 as a witness_equivocation hard case at `at`.
  /*106 P */ virtual DirResult<WitnessEquivocationVerdict> detect_witness_equivocation(std::string_view peer_id,
                                                                                       Timestamp at) final;
  /*107 P */ virtual DirResult<ConsentState> consent_state_for(std::string_view subject, std::string_view attester,
                                                               Timestamp at) final;
  // Latest asserted_at first; `since` keeps rows asserted at or after it.
  /*108 R */ virtual DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<Timestamp> since) = 0;
  /*109 P */ virtual DirResult<ConsentSlaReport> sweep_consent_sla(Timestamp now, Duration promotion_window) final;

  // Last, so that slot N stays at virtual-table index N.
  virtual ~FederationDirectory();

  // ---- not slots (after the destructor, so no slot moves; siblings never call them) -------------
  // Every binding of an occurrence key, live or not, in the order of slot 17 (live first, newest
  // asserted_at, then identity_key_id). The live-identity rule of authorisation reads it
  // (federation/rules/live_identity.hpp).
  virtual DirResult<std::vector<IdentityOccurrence>> list_occurrence_bindings(std::string_view occurrence_key_id) = 0;
  // The federation-tier `delegates_to`, `withdraws` and `recants` a key issued, newest asserted_at
  // first (ties by attestation_id descending), each marked when its attested key, and when its
  // issuer, is revoked at `at`. The delegation walks (federation/rules/authority.hpp) read one per key they expand.
  virtual DirResult<std::vector<DelegationWalkRow>> delegation_rows_by(std::string_view attesting_key_id,
                                                                        Timestamp at) = 0;
  // Every revocation naming any of the keys, in one statement (the root binding reads the
  // revocations of a whole chain at once).
  virtual DirResult<std::vector<Revocation>> revocations_for_keys(std::span<const std::string> key_ids) = 0;
  // Whether a revocation of `key_id` with effective_at at or before `at` is stored: one probe on the
  // (revoked_key_id, effective_at) index, instants compared.
  virtual DirResult<bool> key_revoked_at(std::string_view key_id, Timestamp at) = 0;
  // Slot 73 for a row this engine completes with its own post-quantum key, whose Base64 ML-DSA-65
  // public key `own_pqc_pubkey_b64` stands in for verifying its own signature again (see
  // attach_revocation_pqc in federation/directory/revocations.hpp); absent, it is slot 73 itself.
  virtual DirResult<void> attach_own_revocation_pqc(std::string_view revocation_id,
                                                    std::string_view scrub_signature_pqc,
                                                    std::optional<std::string_view> own_pqc_pubkey_b64) = 0;
  // The id of the stored row of `attestation_type` by `attesting_key_id` whose envelope names
  // `reference` as its references_attestation_id (a JSON string), the oldest first; none when there
  // is no such row.
  virtual DirResult<std::optional<std::string>> stored_retraction_id(std::string_view attestation_type,
                                                                     std::string_view attesting_key_id,
                                                                     std::string_view reference) = 0;
};

// ---- the slot table ----------------------------------------------------------------------------

enum class SlotKind : std::uint8_t { Required, Provided };

struct DirectorySlot {
  std::uint32_t slot;
  std::string_view operation;
  SlotKind kind;
};

inline constexpr std::size_t kDirectorySlotCount = 110;

// The operations in slot order, as sibling modules see them.
extern const std::array<DirectorySlot, kDirectorySlotCount> kDirectorySlots;

// The engine's directory: one per engine, over its backend, built on the first call and shared by
// every handle of the engine and every call after. Engine code reaches the directory through it.
const std::shared_ptr<FederationDirectory>& engine_directory(const engine::Engine& engine);

// A new directory over the backend, of the dialect its kind names. engine_directory builds the
// engine's one directory with it; otherwise only code that has a backend and no engine at all (the
// benchmarks) calls it. Each directory holds state of its own (its evidence policy, its
// axis-schema resolver), so code that runs for an engine, the background post-quantum sweep
// included, takes the engine's directory and never builds another.
std::shared_ptr<FederationDirectory> directory_for(const engine::BackendDispatch& backend);

// The error of a required slot whose body belongs to a subsystem not built yet.
inline FederationError not_implemented(std::string_view operation) {
  return FederationError::backend("not implemented: " + std::string(operation));
}

}  // namespace quarn::federation

// Sqlite bodies of required operations whose subsystems have not been built yet: each answers
// "not implemented: <operation>". Move an operation to sqlite.cpp when its body lands.
#include "federation/directory/backends.hpp"

namespace quarn::federation {





// The parameters have no names because the body reads none of them: a well-formed record and a
// malformed one get the same answer, and no row is read or written.
DirResult<void> SqliteFederationDirectory::put_organization(SignedOrganization, std::span<const ThresholdMember>, std::span<const std::string>) {
  // The text repeats the method's name by hand. Nothing ties the two together at compile time, so
  // a rename must be made in both places.
  return fail(not_implemented("put_organization"));
}

// The record is taken by value and the spans only view the caller's arrays; the body keeps
// neither, so nothing outlives the call.
DirResult<void> SqliteFederationDirectory::put_org_membership(SignedOrgMembership, std::span<const ThresholdMember>, std::span<const std::string>) {
  return fail(not_implemented("put_org_membership"));
}

DirResult<void> SqliteFederationDirectory::put_partner_record(SignedPartnerRecord, std::span<const ThresholdMember>) {
  return fail(not_implemented("put_partner_record"));
}

// The answer is a failure and not an empty vector, so a caller can tell an unanswered question
// from a key that has no organizations.
DirResult<std::vector<Organization>> SqliteFederationDirectory::list_organizations_for(std::string_view) {
  return fail(not_implemented("list_organizations_for"));
}

DirResult<std::vector<OrgMembership>> SqliteFederationDirectory::list_org_memberships_for(std::string_view) {
  return fail(not_implemented("list_org_memberships_for"));
}

DirResult<std::vector<PartnerRecord>> SqliteFederationDirectory::list_partner_records_for(std::string_view) {
  return fail(not_implemented("list_partner_records_for"));
}

// Neither the optional time nor the number is looked at, so each combination of them fails alike.
// A loop that stops on an empty page must test for the failure first, since no page is ever handed
// back.
DirResult<std::vector<Organization>> SqliteFederationDirectory::list_organizations_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_organizations_since"));
}

DirResult<std::vector<OrgMembership>> SqliteFederationDirectory::list_org_memberships_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_org_memberships_since"));
}

DirResult<std::vector<PartnerRecord>> SqliteFederationDirectory::list_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_partner_records_since"));
}

// This differs from list_partner_records_since in its element type, the signed record instead of
// the plain one, and the operation name in the error keeps the two apart.
DirResult<std::vector<SignedPartnerRecord>> SqliteFederationDirectory::list_signed_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_signed_partner_records_since"));
}

// On success the result would carry a count, so the failure must not be read as 0. Both JSON
// values are taken by value and dropped on return.
DirResult<std::uint32_t> SqliteFederationDirectory::supersede(CohortKind, json::Value, std::optional<json::Value>) {
  return fail(not_implemented("supersede"));
}

// The cohort kind is not examined, so the failure is the same for every kind.
DirResult<std::vector<GroupVersion>> SqliteFederationDirectory::list_group_versions(CohortKind, std::string_view) {
  return fail(not_implemented("list_group_versions"));
}





DirResult<void> SqliteFederationDirectory::put_goal(Goal) {
  return fail(not_implemented("put_goal"));
}

// Two layers again: the failure sits in the outer DirResult, so it is distinct from a success
// holding no goal. Reading the inner optional without testing the outer result first would be an
// error in the caller.
DirResult<std::optional<Goal>> SqliteFederationDirectory::get_goal(Uuid) {
  return fail(not_implemented("get_goal"));
}

// The filter is not applied, not even its include_retired default of false.
DirResult<std::vector<Goal>> SqliteFederationDirectory::list_goals(GoalsFilter) {
  return fail(not_implemented("list_goals"));
}

// A failure here is neither true nor false; code that tests only whether the result holds a value
// learns nothing about the goal.
DirResult<bool> SqliteFederationDirectory::retire_goal(Uuid, Timestamp) {
  return fail(not_implemented("retire_goal"));
}

// No peer row is created, so a caller must not go on as if the peer were known after this returns.
DirResult<void> SqliteFederationDirectory::add_peer_record(std::string_view, std::string_view, std::string_view, std::optional<std::string>) {
  return fail(not_implemented("add_peer_record"));
}

DirResult<void> SqliteFederationDirectory::remove_peer_record(std::string_view, bool) {
  return fail(not_implemented("remove_peer_record"));
}

DirResult<void> SqliteFederationDirectory::update_peer_alias(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_alias"));
}

// The trust class is not stored; the failure is the caller's only sign that the peer's trust is
// unchanged.
DirResult<void> SqliteFederationDirectory::update_peer_trust(std::string_view, TrustClass) {
  return fail(not_implemented("update_peer_trust"));
}

DirResult<void> SqliteFederationDirectory::update_peer_notes(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_notes"));
}

// The policy is neither parsed nor compared here, so its shape has no effect on the answer.
DirResult<void> SqliteFederationDirectory::update_peer_policy(std::string_view, json::Value) {
  return fail(not_implemented("update_peer_policy"));
}

// As with get_goal, the failure is not the same as a success holding no row.
DirResult<std::optional<PeerMetadataRow>> SqliteFederationDirectory::peer_metadata_for(std::string_view) {
  return fail(not_implemented("peer_metadata_for"));
}

DirResult<std::optional<SharedInstanceLease>> SqliteFederationDirectory::try_acquire_shared_instance(std::string_view, std::uint32_t, std::string_view, std::optional<Duration>) {
  return fail(not_implemented("try_acquire_shared_instance"));
}

DirResult<std::optional<SharedInstanceLease>> SqliteFederationDirectory::heartbeat_shared_instance(const SharedInstanceLease&) {
  return fail(not_implemented("heartbeat_shared_instance"));
}

DirResult<std::optional<SharedInstanceLease>> SqliteFederationDirectory::lookup_shared_instance_lease(std::string_view) {
  return fail(not_implemented("lookup_shared_instance_lease"));
}

DirResult<void> SqliteFederationDirectory::release_shared_instance_lease(const SharedInstanceLease&) {
  return fail(not_implemented("release_shared_instance_lease"));
}

DirResult<void> SqliteFederationDirectory::put_transport_destination(const TransportDestination&) {
  return fail(not_implemented("put_transport_destination"));
}

DirResult<std::vector<TransportDestination>> SqliteFederationDirectory::list_transport_destinations_for(std::string_view) {
  return fail(not_implemented("list_transport_destinations_for"));
}

DirResult<bool> SqliteFederationDirectory::remove_transport_destination(std::string_view, std::string_view, std::string_view) {
  return fail(not_implemented("remove_transport_destination"));
}

// Both filter fields are ignored, so even a filter that could match nothing yields the failure and
// not an empty list.
DirResult<std::vector<HardCaseEvent>> SqliteFederationDirectory::list_hard_case_events(HardCaseFilter) {
  return fail(not_implemented("list_hard_case_events"));
}

// The witness is taken by reference and the texts as views, so nothing is copied; none of them is
// checked before the failure is returned.
DirResult<void> SqliteFederationDirectory::put_wholeness_witness(const WholenessWitness&, std::string_view, std::optional<std::string_view>, std::string_view, std::string_view, std::optional<std::string_view>, std::optional<std::span<const std::string>>) {
  return fail(not_implemented("put_wholeness_witness"));
}


}  // namespace quarn::federation

// Postgres bodies of required operations whose subsystems have not been built yet: each answers
// "not implemented: <operation>". Move an operation to postgres.cpp when its body lands.
#include "federation/directory/backends.hpp"

namespace quarn::federation {





// The parameters are unnamed because none is read: the call fails before any check of the members
// or any database work, so it stores nothing and gives the same answer for the same call made
// twice. The literal repeats the method's name by hand, so a rename has to change both.
DirResult<void> PostgresFederationDirectory::put_organization(SignedOrganization, std::span<const ThresholdMember>, std::span<const std::string>) {
  return fail(not_implemented("put_organization"));
}

DirResult<void> PostgresFederationDirectory::put_org_membership(SignedOrgMembership, std::span<const ThresholdMember>, std::span<const std::string>) {
  return fail(not_implemented("put_org_membership"));
}

DirResult<void> PostgresFederationDirectory::put_partner_record(SignedPartnerRecord, std::span<const ThresholdMember>) {
  return fail(not_implemented("put_partner_record"));
}

// A failed result, not an empty vector: an empty vector is a success value and would tell the
// caller that the lookup ran and matched nothing.
DirResult<std::vector<Organization>> PostgresFederationDirectory::list_organizations_for(std::string_view) {
  return fail(not_implemented("list_organizations_for"));
}

DirResult<std::vector<OrgMembership>> PostgresFederationDirectory::list_org_memberships_for(std::string_view) {
  return fail(not_implemented("list_org_memberships_for"));
}

DirResult<std::vector<PartnerRecord>> PostgresFederationDirectory::list_partner_records_for(std::string_view) {
  return fail(not_implemented("list_partner_records_for"));
}

// Neither the timestamp nor the number affects the answer, so std::nullopt or 0 fails like any
// other argument. A loop that fetches until it gets an empty vector has to end on the error
// instead.
DirResult<std::vector<Organization>> PostgresFederationDirectory::list_organizations_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_organizations_since"));
}

DirResult<std::vector<OrgMembership>> PostgresFederationDirectory::list_org_memberships_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_org_memberships_since"));
}

DirResult<std::vector<PartnerRecord>> PostgresFederationDirectory::list_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_partner_records_since"));
}

DirResult<std::vector<SignedPartnerRecord>> PostgresFederationDirectory::list_signed_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_signed_partner_records_since"));
}

// The failure carries no number. A plain 0 would be a success value, which a caller could read as
// a run that changed nothing. The JSON documents are taken by value, so one that is moved into the
// call does not come back with the error.
DirResult<std::uint32_t> PostgresFederationDirectory::supersede(CohortKind, json::Value, std::optional<json::Value>) {
  return fail(not_implemented("supersede"));
}

DirResult<std::vector<GroupVersion>> PostgresFederationDirectory::list_group_versions(CohortKind, std::string_view) {
  return fail(not_implemented("list_group_versions"));
}





DirResult<void> PostgresFederationDirectory::put_goal(Goal) {
  return fail(not_implemented("put_goal"));
}

// The return type keeps three outcomes apart: a failure, a success holding std::nullopt and a
// success holding a goal. This body gives the first, so the outer result has to be tested before
// the optional inside it is looked at.
DirResult<std::optional<Goal>> PostgresFederationDirectory::get_goal(Uuid) {
  return fail(not_implemented("get_goal"));
}

DirResult<std::vector<Goal>> PostgresFederationDirectory::list_goals(GoalsFilter) {
  return fail(not_implemented("list_goals"));
}

// The failure belongs to the outer result and there is no inner bool to read. Testing the result
// itself tells whether the call succeeded, which is a different question from the bool that a
// success would hold.
DirResult<bool> PostgresFederationDirectory::retire_goal(Uuid, Timestamp) {
  return fail(not_implemented("retire_goal"));
}

// Fails before any write, so a refused call leaves no partly stored peer behind. The remove and
// update calls for peers below answer in the same way.
DirResult<void> PostgresFederationDirectory::add_peer_record(std::string_view, std::string_view, std::string_view, std::optional<std::string>) {
  return fail(not_implemented("add_peer_record"));
}

DirResult<void> PostgresFederationDirectory::remove_peer_record(std::string_view, bool) {
  return fail(not_implemented("remove_peer_record"));
}

DirResult<void> PostgresFederationDirectory::update_peer_alias(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_alias"));
}

DirResult<void> PostgresFederationDirectory::update_peer_trust(std::string_view, TrustClass) {
  return fail(not_implemented("update_peer_trust"));
}

DirResult<void> PostgresFederationDirectory::update_peer_notes(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_notes"));
}

DirResult<void> PostgresFederationDirectory::update_peer_policy(std::string_view, json::Value) {
  return fail(not_implemented("update_peer_policy"));
}

DirResult<std::optional<PeerMetadataRow>> PostgresFederationDirectory::peer_metadata_for(std::string_view) {
  return fail(not_implemented("peer_metadata_for"));
}

// No lease comes back, and the error differs from a success holding std::nullopt, so a caller can
// tell a refused operation from an answer without a lease.
DirResult<std::optional<SharedInstanceLease>> PostgresFederationDirectory::try_acquire_shared_instance(std::string_view, std::uint32_t, std::string_view, std::optional<Duration>) {
  return fail(not_implemented("try_acquire_shared_instance"));
}

// The lease is taken by const reference and not read, so the caller's copy is unchanged after the
// failure.
DirResult<std::optional<SharedInstanceLease>> PostgresFederationDirectory::heartbeat_shared_instance(const SharedInstanceLease&) {
  return fail(not_implemented("heartbeat_shared_instance"));
}

DirResult<std::optional<SharedInstanceLease>> PostgresFederationDirectory::lookup_shared_instance_lease(std::string_view) {
  return fail(not_implemented("lookup_shared_instance_lease"));
}

DirResult<void> PostgresFederationDirectory::release_shared_instance_lease(const SharedInstanceLease&) {
  return fail(not_implemented("release_shared_instance_lease"));
}

DirResult<void> PostgresFederationDirectory::put_transport_destination(const TransportDestination&) {
  return fail(not_implemented("put_transport_destination"));
}

DirResult<std::vector<TransportDestination>> PostgresFederationDirectory::list_transport_destinations_for(std::string_view) {
  return fail(not_implemented("list_transport_destinations_for"));
}

DirResult<bool> PostgresFederationDirectory::remove_transport_destination(std::string_view, std::string_view, std::string_view) {
  return fail(not_implemented("remove_transport_destination"));
}

DirResult<std::vector<HardCaseEvent>> PostgresFederationDirectory::list_hard_case_events(HardCaseFilter) {
  return fail(not_implemented("list_hard_case_events"));
}

// The views and spans are not read or kept, so this body puts no demand on how long the caller's
// buffers live beyond the call.
DirResult<void> PostgresFederationDirectory::put_wholeness_witness(const WholenessWitness&, std::string_view, std::optional<std::string_view>, std::string_view, std::string_view, std::optional<std::string_view>, std::optional<std::span<const std::string>>) {
  return fail(not_implemented("put_wholeness_witness"));
}


}  // namespace quarn::federation

// The generic bodies of DialectDirectory: the operations whose subsystems are not built yet answer
// "not implemented: <operation>" on either dialect. Then the two explicit instantiations, which
// instantiate exactly these bodies (a built operation has no generic definition, see backends.hpp),
// and the factories that pick the dialect. When an operation's body lands, delete it here in the
// same change that adds its two dialect specialisations.
#include "engine/backend.hpp"
#include "engine/engine.hpp"
#include "federation/directory/backends.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_organization(SignedOrganization, std::span<const ThresholdMember>, std::span<const std::string>) {
  return fail(not_implemented("put_organization"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_org_membership(SignedOrgMembership, std::span<const ThresholdMember>, std::span<const std::string>) {
  return fail(not_implemented("put_org_membership"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_partner_record(SignedPartnerRecord, std::span<const ThresholdMember>) {
  return fail(not_implemented("put_partner_record"));
}

template <class Dialect>
DirResult<std::vector<Organization>> DialectDirectory<Dialect>::list_organizations_for(std::string_view) {
  return fail(not_implemented("list_organizations_for"));
}

template <class Dialect>
DirResult<std::vector<OrgMembership>> DialectDirectory<Dialect>::list_org_memberships_for(std::string_view) {
  return fail(not_implemented("list_org_memberships_for"));
}

template <class Dialect>
DirResult<std::vector<PartnerRecord>> DialectDirectory<Dialect>::list_partner_records_for(std::string_view) {
  return fail(not_implemented("list_partner_records_for"));
}

template <class Dialect>
DirResult<std::vector<Organization>> DialectDirectory<Dialect>::list_organizations_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_organizations_since"));
}

template <class Dialect>
DirResult<std::vector<OrgMembership>> DialectDirectory<Dialect>::list_org_memberships_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_org_memberships_since"));
}

template <class Dialect>
DirResult<std::vector<PartnerRecord>> DialectDirectory<Dialect>::list_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_partner_records_since"));
}

template <class Dialect>
DirResult<std::vector<SignedPartnerRecord>> DialectDirectory<Dialect>::list_signed_partner_records_since(std::optional<Timestamp>, std::uint32_t) {
  return fail(not_implemented("list_signed_partner_records_since"));
}

template <class Dialect>
DirResult<std::uint32_t> DialectDirectory<Dialect>::supersede(CohortKind, json::Value, std::optional<json::Value>) {
  return fail(not_implemented("supersede"));
}

template <class Dialect>
DirResult<std::vector<GroupVersion>> DialectDirectory<Dialect>::list_group_versions(CohortKind, std::string_view) {
  return fail(not_implemented("list_group_versions"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_goal(Goal) {
  return fail(not_implemented("put_goal"));
}

template <class Dialect>
DirResult<std::optional<Goal>> DialectDirectory<Dialect>::get_goal(Uuid) {
  return fail(not_implemented("get_goal"));
}

template <class Dialect>
DirResult<std::vector<Goal>> DialectDirectory<Dialect>::list_goals(GoalsFilter) {
  return fail(not_implemented("list_goals"));
}

template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::retire_goal(Uuid, Timestamp) {
  return fail(not_implemented("retire_goal"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::add_peer_record(std::string_view, std::string_view, std::string_view, std::optional<std::string>) {
  return fail(not_implemented("add_peer_record"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::remove_peer_record(std::string_view, bool) {
  return fail(not_implemented("remove_peer_record"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_alias(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_alias"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_trust(std::string_view, TrustClass) {
  return fail(not_implemented("update_peer_trust"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_notes(std::string_view, std::optional<std::string>) {
  return fail(not_implemented("update_peer_notes"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_policy(std::string_view, json::Value) {
  return fail(not_implemented("update_peer_policy"));
}

template <class Dialect>
DirResult<std::optional<PeerMetadataRow>> DialectDirectory<Dialect>::peer_metadata_for(std::string_view) {
  return fail(not_implemented("peer_metadata_for"));
}

template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::try_acquire_shared_instance(std::string_view, std::uint32_t, std::string_view, std::optional<Duration>) {
  return fail(not_implemented("try_acquire_shared_instance"));
}

template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::heartbeat_shared_instance(const SharedInstanceLease&) {
  return fail(not_implemented("heartbeat_shared_instance"));
}

template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::lookup_shared_instance_lease(std::string_view) {
  return fail(not_implemented("lookup_shared_instance_lease"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::release_shared_instance_lease(const SharedInstanceLease&) {
  return fail(not_implemented("release_shared_instance_lease"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_transport_destination(const TransportDestination&) {
  return fail(not_implemented("put_transport_destination"));
}

template <class Dialect>
DirResult<std::vector<TransportDestination>> DialectDirectory<Dialect>::list_transport_destinations_for(std::string_view) {
  return fail(not_implemented("list_transport_destinations_for"));
}

template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::remove_transport_destination(std::string_view, std::string_view, std::string_view) {
  return fail(not_implemented("remove_transport_destination"));
}

template <class Dialect>
DirResult<std::vector<HardCaseEvent>> DialectDirectory<Dialect>::list_hard_case_events(HardCaseFilter) {
  return fail(not_implemented("list_hard_case_events"));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_wholeness_witness(const WholenessWitness&, std::string_view, std::optional<std::string_view>, std::string_view, std::string_view, std::optional<std::string_view>, std::optional<std::span<const std::string>>) {
  return fail(not_implemented("put_wholeness_witness"));
}

template class DialectDirectory<SqliteDialect>;
template class DialectDirectory<PostgresDialect>;

std::shared_ptr<FederationDirectory> directory_for(const engine::BackendDispatch& backend) {
  if (backend.kind == engine::BackendKind::Sqlite) return std::make_shared<SqliteFederationDirectory>(backend.sqlite);
  return std::make_shared<PostgresFederationDirectory>(backend.postgres);
}

const std::shared_ptr<FederationDirectory>& engine_directory(const engine::Engine& engine) {
  engine::EngineShared& shared = *engine.shared();
  std::call_once(shared.directory_once, [&shared] { shared.directory = directory_for(shared.backend); });
  return shared.directory;
}

}  // namespace quarn::federation

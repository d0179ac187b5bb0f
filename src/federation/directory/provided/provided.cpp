// The provided operations not built yet. The federation rules own ten of them (their bodies are in
// rules.cpp beside this file); the cohort operations answer "not implemented" until their
// subsystem defines them: delete an entry here in the same change that adds the real body, or the
// link sees two definitions.
#include "federation/directory/directory.hpp"

namespace quarn::federation {

// slot 46
DirResult<std::vector<Family>> FederationDirectory::list_families_for_member_active(std::string_view) {
  return fail(not_implemented("list_families_for_member_active"));
}
// slot 47
DirResult<std::vector<Community>> FederationDirectory::list_communities_for_member_active(std::string_view) {
  return fail(not_implemented("list_communities_for_member_active"));
}
// slot 48
DirResult<std::vector<FamilyMember>> FederationDirectory::active_family_members(std::string_view) {
  return fail(not_implemented("active_family_members"));
}
// slot 49
DirResult<std::vector<CommunityMember>> FederationDirectory::active_community_members(std::string_view) {
  return fail(not_implemented("active_community_members"));
}
// slot 51
DirResult<std::vector<RosterMember>> FederationDirectory::active_members(CohortKind, std::string_view) {
  return fail(not_implemented("active_members"));
}
// slot 52
DirResult<std::vector<KeyRecord>> FederationDirectory::active_member_keys(CohortKind, std::string_view) {
  return fail(not_implemented("active_member_keys"));
}
// slot 53
DirResult<std::optional<GroupRef>> FederationDirectory::lookup_group(CohortKind, std::string_view) {
  return fail(not_implemented("lookup_group"));
}
// slot 54
DirResult<std::vector<GroupRef>> FederationDirectory::groups_of(CohortKind, std::string_view) {
  return fail(not_implemented("groups_of"));
}
// slot 55
DirResult<bool> FederationDirectory::add_member(CohortKind, std::string_view, RosterMember) {
  return fail(not_implemented("add_member"));
}
// slot 56
DirResult<void> FederationDirectory::revoke_member(CohortKind, std::string_view, std::string_view, RevokeSpec) {
  return fail(not_implemented("revoke_member"));
}
// slot 57
DirResult<bool> FederationDirectory::swap_member(CohortKind, std::string_view, std::string_view, RosterMember, RevokeSpec) {
  return fail(not_implemented("swap_member"));
}
// slot 60
DirResult<std::uint32_t> FederationDirectory::supersede_family(Family, std::optional<json::Value>) {
  return fail(not_implemented("supersede_family"));
}
// slot 61
DirResult<std::uint32_t> FederationDirectory::supersede_community(Community, std::optional<json::Value>) {
  return fail(not_implemented("supersede_community"));
}
// slot 62
DirResult<std::vector<GroupVersion>> FederationDirectory::group_history(CohortKind, std::string_view) {
  return fail(not_implemented("group_history"));
}
// slot 63
DirResult<std::optional<GroupVersion>> FederationDirectory::group_at(CohortKind, std::string_view, std::uint32_t) {
  return fail(not_implemented("group_at"));
}
// slot 64
DirResult<void> FederationDirectory::verify_membership_quorum(CohortKind, std::string_view, const json::Value&, std::span<const ThresholdSignature>) {
  return fail(not_implemented("verify_membership_quorum"));
}
// slot 65
DirResult<MembershipChangeBasis> FederationDirectory::membership_change_basis(CohortKind, std::string_view) {
  return fail(not_implemented("membership_change_basis"));
}
// slot 66
DirResult<json::Value> FederationDirectory::build_membership_change_envelope(CohortKind, std::string_view, std::span<const std::string>, bool, std::optional<std::string_view>) {
  return fail(not_implemented("build_membership_change_envelope"));
}
// slot 67
DirResult<std::uint32_t> FederationDirectory::supersede_family_with_quorum(Family, json::Value, std::vector<ThresholdSignature>) {
  return fail(not_implemented("supersede_family_with_quorum"));
}
// slot 68
DirResult<std::uint32_t> FederationDirectory::supersede_community_with_quorum(Community, json::Value, std::vector<ThresholdSignature>) {
  return fail(not_implemented("supersede_community_with_quorum"));
}
}  // namespace quarn::federation

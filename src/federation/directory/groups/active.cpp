// The active views of families and communities (slots 46-49): the stored rosters less the members
// whose removal has taken effect. Written once against the interface, over the same routines the
// write-path scope check uses, so both backends answer alike.
#include "federation/directory/directory.hpp"
#include "federation/rules/duty_holders.hpp"
#include "federation/rules/scope.hpp"
#include "json/time.hpp"

namespace quarn::federation {

namespace {
DirResult<void> refuse_nul_key(std::string_view key) { return rules::refuse_nul_text("key_id", key); }
}  // namespace

// slot 46
DirResult<std::vector<Family>> FederationDirectory::list_families_for_member_active(
    std::string_view member_identity_key_id) {
  if (auto ok = refuse_nul_key(member_identity_key_id); !ok) return fail(std::move(ok.error()));
  return rules::active_groups_for_member<rules::FamilyGroups>(*this, member_identity_key_id, json::now_utc());
}
// slot 47
DirResult<std::vector<Community>> FederationDirectory::list_communities_for_member_active(
    std::string_view member_identity_key_id) {
  if (auto ok = refuse_nul_key(member_identity_key_id); !ok) return fail(std::move(ok.error()));
  return rules::active_groups_for_member<rules::CommunityGroups>(*this, member_identity_key_id,
                                                                 json::now_utc());
}
// slot 48
DirResult<std::vector<FamilyMember>> FederationDirectory::active_family_members(std::string_view family_key_id) {
  if (auto ok = refuse_nul_key(family_key_id); !ok) return fail(std::move(ok.error()));
  return rules::active_group_members<rules::FamilyGroups>(*this, "active_family_members", family_key_id,
                                                          json::now_utc);
}
// slot 49
DirResult<std::vector<CommunityMember>> FederationDirectory::active_community_members(
    std::string_view community_key_id) {
  if (auto ok = refuse_nul_key(community_key_id); !ok) return fail(std::move(ok.error()));
  return rules::active_group_members<rules::CommunityGroups>(*this, "active_community_members", community_key_id,
                                                             json::now_utc);
}

}  // namespace quarn::federation

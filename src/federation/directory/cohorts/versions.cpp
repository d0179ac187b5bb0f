// Supersede of a family or community and the reads of its version chain (slots 60-63), written
// once against the interface over the version store's required operations (slots 58 and 59).
#include "federation/directory/directory.hpp"
#include "federation/directory/groups/groups.hpp"

namespace quarn::federation {

// slot 60. The authorization is recorded as given; nothing here judges it (the quorum-gated form,
// slot 67, verifies one before it gets here).
DirResult<std::uint32_t> FederationDirectory::supersede_family(Family content,
                                                              std::optional<json::Value> authorization) {
  if (auto ok = check_consensus_protocol_form(content.consensus_protocol); !ok) return fail(std::move(ok.error()));
  return supersede_family_record(std::move(content), std::move(authorization));
}

// slot 61
DirResult<std::uint32_t> FederationDirectory::supersede_community(Community content,
                                                                 std::optional<json::Value> authorization) {
  if (auto ok = check_consensus_protocol_form(content.consensus_protocol); !ok) return fail(std::move(ok.error()));
  return supersede_community_record(std::move(content), std::move(authorization));
}

// slot 62
DirResult<std::vector<GroupVersion>> FederationDirectory::group_history(CohortKind cohort,
                                                                        std::string_view group_key_id) {
  return list_group_versions(cohort, group_key_id);
}

// slot 63: the first entry of the chain with that number (a stored version before the live one).
DirResult<std::optional<GroupVersion>> FederationDirectory::group_at(CohortKind cohort, std::string_view group_key_id,
                                                                     std::uint32_t version) {
  auto chain = list_group_versions(cohort, group_key_id);
  if (!chain) return fail(std::move(chain.error()));
  for (auto& v : *chain)
    if (v.version == version) return std::optional<GroupVersion>(std::move(v));
  return std::optional<GroupVersion>{};
}

}  // namespace quarn::federation

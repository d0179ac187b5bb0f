/*
 * Turns a family or community record into a GroupRef by moving its strings out.
 */
#include "federation/rules/group_refs.hpp"

#include <utility>

namespace quarn::federation::rules {

// Taken by value, so the moves empty only the parameter: a caller passing a named record keeps it
// intact.
GroupRef roster_group_from_family(Family family) {
  return GroupRef{CohortKind::Family, std::move(family.family_key_id), std::move(family.family_name),
                  std::move(family.consensus_protocol), family.founded_at};
}

GroupRef roster_group_from_community(Community community) {
  return GroupRef{CohortKind::Community, std::move(community.community_key_id), std::move(community.community_name),
                  std::move(community.consensus_protocol), community.founded_at};
}

}  // namespace quarn::federation::rules

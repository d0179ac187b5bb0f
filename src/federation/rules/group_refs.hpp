// Families and communities presented as group references of the cohort operations. The roster,
// the row hash, a family's entrenchment flag and a community's policy document stay behind.
#pragma once

#include "federation/records/family.hpp"
#include "federation/records/trust.hpp"

namespace quarn::federation::rules {

GroupRef roster_group_from_family(Family family);
GroupRef roster_group_from_community(Community community);

}  // namespace quarn::federation::rules

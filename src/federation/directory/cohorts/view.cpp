// The cohort view (slots 51-54): a group of any kind looked up, the groups of a key, a group's
// active roster and that roster's keys. Written once against the interface, so both backends
// answer alike.
#include <algorithm>

#include "federation/directory/directory.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "json/time.hpp"
#include "federation/rules/group_refs.hpp"
#include "federation/rules/live_identity.hpp"

namespace quarn::federation {

namespace {

template <class Member>
RosterMember roster_member(Member m) {
  return RosterMember{std::move(m.key_id), m.joined_at, std::move(m.role)};
}

template <class Member>
DirResult<std::vector<RosterMember>> as_roster(DirResult<std::vector<Member>> members) {
  if (!members) return fail(std::move(members.error()));
  std::vector<RosterMember> out;
  out.reserve(members->size());
  for (auto& m : *members) out.push_back(roster_member(std::move(m)));
  return out;
}

template <class Group>
DirResult<std::vector<GroupRef>> as_refs(DirResult<std::vector<Group>> groups) {
  if (!groups) return fail(std::move(groups.error()));
  std::vector<GroupRef> out;
  out.reserve(groups->size());
  for (auto& g : *groups) {
    if constexpr (std::is_same_v<Group, Family>) {
      out.push_back(rules::roster_group_from_family(std::move(g)));
    } else {
      out.push_back(rules::roster_group_from_community(std::move(g)));
    }
  }
  return out;
}

}  // namespace

// slot 51
DirResult<std::vector<RosterMember>> FederationDirectory::active_members(CohortKind cohort,
                                                                         std::string_view group_key_id) {
  if (auto ok = refuse_nul("group_key_id", group_key_id); !ok) return fail(std::move(ok.error()));
  switch (cohort) {
    case CohortKind::Family:
      return as_roster(active_family_members(group_key_id));
    case CohortKind::Community:
      return as_roster(active_community_members(group_key_id));
    case CohortKind::Self:
      break;
  }
  // An identity's members are its live occurrences, in occurrence key order; the device class
  // stands in for the role.
  auto occurrences = list_identity_occurrences_active(group_key_id);
  if (!occurrences) return fail(std::move(occurrences.error()));
  std::ranges::stable_sort(*occurrences, {}, &IdentityOccurrence::occurrence_key_id);
  std::vector<RosterMember> out;
  out.reserve(occurrences->size());
  for (auto& o : *occurrences)
    out.push_back(RosterMember{std::move(o.occurrence_key_id), o.asserted_at, std::move(o.device_class)});
  return out;
}

// slot 52: fail-secure. A roster naming a key without a key row is refused whole, so a quorum is
// never counted against fewer keys than the roster has members.
DirResult<std::vector<KeyRecord>> FederationDirectory::active_member_keys(CohortKind cohort,
                                                                          std::string_view group_key_id) {
  auto members = active_members(cohort, group_key_id);
  if (!members) return fail(std::move(members.error()));
  std::vector<KeyRecord> keys;
  keys.reserve(members->size());
  for (const auto& m : *members) {
    auto key = lookup_public_key(m.key_id);
    if (!key) return fail(std::move(key.error()));
    if (!*key) {
      return fail(FederationError::invalid_argument(
          "active_member_keys: roster member " + m.key_id + " of " + std::string(cohort_kind_text(cohort)) + " " +
          std::string(group_key_id) + " has no federation_keys row (broken roster \xE2\x80\x94 refusing to undercount "
          "a quorum)"));
    }
    keys.push_back(std::move(**key));
  }
  return keys;
}

// slot 53
DirResult<std::optional<GroupRef>> FederationDirectory::lookup_group(CohortKind cohort,
                                                                     std::string_view group_key_id) {
  using Answer = std::optional<GroupRef>;
  if (auto ok = refuse_nul("group_key_id", group_key_id); !ok) return fail(std::move(ok.error()));
  switch (cohort) {
    case CohortKind::Family: {
      auto family = lookup_family(group_key_id);
      if (!family) return fail(std::move(family.error()));
      if (!*family) return Answer{};
      return Answer(rules::roster_group_from_family(std::move(**family)));
    }
    case CohortKind::Community: {
      auto community = lookup_community(group_key_id);
      if (!community) return fail(std::move(community.error()));
      if (!*community) return Answer{};
      return Answer(rules::roster_group_from_community(std::move(**community)));
    }
    case CohortKind::Self:
      break;
  }
  auto key = lookup_public_key(group_key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return Answer{};
  return Answer(self_group_ref(std::string(group_key_id)));
}

// slot 54. For `self` the occurrence speaks for an identity only through a live binding (its
// valid_until not reached, no revocation in effect, one identity only), as authorisation reads it.
DirResult<std::vector<GroupRef>> FederationDirectory::groups_of(CohortKind cohort, std::string_view member_key_id) {
  if (auto ok = refuse_nul("member_key_id", member_key_id); !ok) return fail(std::move(ok.error()));
  switch (cohort) {
    case CohortKind::Family:
      return as_refs(list_families_for_member_active(member_key_id));
    case CohortKind::Community:
      return as_refs(list_communities_for_member_active(member_key_id));
    case CohortKind::Self:
      break;
  }
  auto identity = rules::live_identity_for_occurrence(*this, member_key_id, json::now_utc());
  if (!identity) return fail(std::move(identity.error()));
  std::vector<GroupRef> out;
  if (*identity) out.push_back(self_group_ref(std::move(**identity)));
  return out;
}

}  // namespace quarn::federation

// The write-path scope check: a record stored under the "family" or "community" scope must come
// from a writer who belongs to that group. Written once against the directory's operations, so
// both backends answer alike.
//
// Only live facts decide: a writer key resolves to its identity only through an occurrence
// binding that is still valid and not revoked (and only when it has exactly one such identity), and the rosters count only members whose removal
// has not taken effect (the same active view the reads use). A revoked member therefore cannot
// keep writing into the group it was removed from.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "errors/federation.hpp"
#include "federation/rules/live_identity.hpp"
#include "json/time.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;
using errors::WriteScopeRefusal;
using json::Timestamp;

inline constexpr std::string_view kFederationLogTarget = "quarn_dizoziz::federation";

struct WriterMembership {
  std::string writer_key;
  std::string identity_key_id;
  std::set<std::string> family_key_ids;
  std::set<std::string> community_key_ids;
};

// The decision table over a resolved membership; reads nothing.
Result<void, WriteScopeRefusal> admit_cohort_scope(const WriterMembership& membership, std::string_view cohort_scope,
                                                   std::optional<std::string_view> target);

// The refusal's log event (when WARN is on) and its error.
FederationError write_scope_refusal_error(WriteScopeRefusal refusal, std::string_view write_path,
                                          std::string_view cohort_scope, std::optional<std::string_view> target);

// The identity a writer key speaks for at `now`: the one identity of its live occurrence bindings
// (live_identity.hpp), else the key itself.
template <class Dir>
Result<std::string, FederationError> resolve_writer_identity(Dir& dir, std::string_view writer_key, Timestamp now) {
  auto identity = live_identity_for_occurrence(dir, writer_key, now);
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return std::string(writer_key);
  return std::move(**identity);
}

// Whether a revocation of `identity` has taken effect by `now` (effective_at at or before it,
// compared as instants; key ids compared byte for byte).
template <class Revocations>
bool removed_by(const Revocations& revocations, std::string_view identity, Timestamp now) {
  for (const auto& r : revocations)
    if (r.removed_identity_key_id == identity && r.effective_at <= now) return true;
  return false;
}

// A roster without the members whose removal has taken effect by `now`, in roster order (a key
// listed twice stays twice or goes entirely). A later roster entry does not undo a removal.
template <class Member, class Revocations>
std::vector<Member> active_roster(std::vector<Member> roster, const Revocations& revocations, Timestamp now) {
  std::unordered_set<std::string_view> removed;
  for (const auto& r : revocations)
    if (r.effective_at <= now) removed.insert(r.removed_identity_key_id);
  if (removed.empty()) return roster;
  std::erase_if(roster, [&](const Member& m) { return removed.contains(m.key_id); });
  return roster;
}

// The two kinds of group as the active views read them.
struct FamilyGroups {
  static constexpr std::string_view kKeyName = "family_key_id";
  template <class Dir>
  static auto list_for_member(Dir& dir, std::string_view member) { return dir.list_families_for_member(member); }
  template <class Dir>
  static auto lookup(Dir& dir, std::string_view key) { return dir.lookup_family(key); }
  template <class Dir>
  static auto removals(Dir& dir, std::string_view key) { return dir.list_family_membership_revocations_for(key); }
  template <class Group>
  static const std::string& key_of(const Group& g) { return g.family_key_id; }
};
struct CommunityGroups {
  static constexpr std::string_view kKeyName = "community_key_id";
  template <class Dir>
  static auto list_for_member(Dir& dir, std::string_view member) { return dir.list_communities_for_member(member); }
  template <class Dir>
  static auto lookup(Dir& dir, std::string_view key) { return dir.lookup_community(key); }
  template <class Dir>
  static auto removals(Dir& dir, std::string_view key) { return dir.list_community_membership_revocations_for(key); }
  template <class Group>
  static const std::string& key_of(const Group& g) { return g.community_key_id; }
};

// The groups whose roster names `identity` and from which it has not been removed by `now`, in
// the order the roster listing gives them (ascending group key id): one listing, then one
// revocation listing per group.
template <class Kind, class Dir>
auto active_groups_for_member(Dir& dir, std::string_view identity, Timestamp now)
    -> Result<std::remove_cvref_t<decltype(*Kind::list_for_member(dir, identity))>, FederationError> {
  auto groups = Kind::list_for_member(dir, identity);
  if (!groups) return fail(std::move(groups.error()));
  auto out = std::move(*groups);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto removals = Kind::removals(dir, Kind::key_of(out[i]));
    if (!removals) return fail(std::move(removals.error()));
    if (removed_by(*removals, identity, now)) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

// The group's roster less the members removed by the instant `clock()` gives, read after both the
// lookup and the revocation listing. An unknown group is refused: "{op} names unknown {key} {id}".
template <class Kind, class Dir, class Clock>
auto active_group_members(Dir& dir, std::string_view op, std::string_view group_key_id, Clock&& clock)
    -> Result<std::remove_cvref_t<decltype((*Kind::lookup(dir, group_key_id))->members)>, FederationError> {
  auto group = Kind::lookup(dir, group_key_id);
  if (!group) return fail(std::move(group.error()));
  if (!*group) {
    return fail(FederationError::invalid_argument(std::string(op) + " names unknown " + std::string(Kind::kKeyName) +
                                                  " " + std::string(group_key_id)));
  }
  auto removals = Kind::removals(dir, group_key_id);
  if (!removals) return fail(std::move(removals.error()));
  return active_roster(std::move((*group)->members), *removals, clock());
}

template <class Kind, class Group>
std::set<std::string> group_key_ids(const std::vector<Group>& groups) {
  std::set<std::string> out;
  for (const auto& g : groups) out.insert(Kind::key_of(g));
  return out;
}

// The families whose roster names `identity` and from which it has not been removed by `now`.
template <class Dir>
Result<std::set<std::string>, FederationError> active_family_key_ids(Dir& dir, std::string_view identity,
                                                                     Timestamp now) {
  auto families = active_groups_for_member<FamilyGroups>(dir, identity, now);
  if (!families) return fail(std::move(families.error()));
  return group_key_ids<FamilyGroups>(*families);
}

// The same for communities.
template <class Dir>
Result<std::set<std::string>, FederationError> active_community_key_ids(Dir& dir, std::string_view identity,
                                                                        Timestamp now) {
  auto communities = active_groups_for_member<CommunityGroups>(dir, identity, now);
  if (!communities) return fail(std::move(communities.error()));
  return group_key_ids<CommunityGroups>(*communities);
}

template <class Dir>
Result<WriterMembership, FederationError> writer_membership(Dir& dir, std::string_view writer_key, Timestamp now) {
  WriterMembership m;
  m.writer_key = std::string(writer_key);
  auto identity = resolve_writer_identity(dir, writer_key, now);
  if (!identity) return fail(std::move(identity.error()));
  m.identity_key_id = std::move(*identity);
  auto families = active_family_key_ids(dir, m.identity_key_id, now);
  if (!families) return fail(std::move(families.error()));
  m.family_key_ids = std::move(*families);
  auto communities = active_community_key_ids(dir, m.identity_key_id, now);
  if (!communities) return fail(std::move(communities.error()));
  m.community_key_ids = std::move(*communities);
  return m;
}

template <class Dir>
Result<void, FederationError> check_write_scope_at(Dir& dir, std::string_view writer_key, std::string_view write_path,
                                                   std::string_view cohort_scope,
                                                   std::optional<std::string_view> target, Timestamp now) {
  WriterMembership membership;
  if (cohort_scope == "family" || cohort_scope == "community") {
    auto m = writer_membership(dir, writer_key, now);
    if (!m) return fail(std::move(m.error()));
    membership = std::move(*m);
  } else {
    membership.writer_key = std::string(writer_key);
    membership.identity_key_id = std::string(writer_key);
  }
  auto admitted = admit_cohort_scope(membership, cohort_scope, target);
  if (admitted) return {};
  return fail(write_scope_refusal_error(std::move(admitted.error()), write_path, cohort_scope, target));
}

// Slot 70.
template <class Dir>
Result<void, FederationError> check_write_scope(Dir& dir, std::string_view writer_key, std::string_view write_path,
                                                std::string_view cohort_scope,
                                                std::optional<std::string_view> target) {
  return check_write_scope_at(dir, writer_key, write_path, cohort_scope, target, json::now_utc());
}

}  // namespace quarn::federation::rules

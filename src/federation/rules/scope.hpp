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

#include "errors/federation.hpp"
#include "federation/rules/clock.hpp"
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

// Whether `identity` is an active member of the family: on the roster and not removed by a
// revocation that has taken effect by `now`.
template <class Revocations>
bool removed_by(const Revocations& revocations, std::string_view identity, Timestamp now) {
  for (const auto& r : revocations)
    if (r.removed_identity_key_id == identity && r.effective_at <= now) return true;
  return false;
}

// The families whose roster names `identity` and from which it has not been removed by `now`.
template <class Dir>
Result<std::set<std::string>, FederationError> active_family_key_ids(Dir& dir, std::string_view identity,
                                                                     Timestamp now) {
  std::set<std::string> out;
  auto families = dir.list_families_for_member(identity);
  if (!families) return fail(std::move(families.error()));
  for (const auto& f : *families) {
    auto removals = dir.list_family_membership_revocations_for(f.family_key_id);
    if (!removals) return fail(std::move(removals.error()));
    if (!removed_by(*removals, identity, now)) out.insert(f.family_key_id);
  }
  return out;
}

// The same for communities.
template <class Dir>
Result<std::set<std::string>, FederationError> active_community_key_ids(Dir& dir, std::string_view identity,
                                                                        Timestamp now) {
  std::set<std::string> out;
  auto communities = dir.list_communities_for_member(identity);
  if (!communities) return fail(std::move(communities.error()));
  for (const auto& c : *communities) {
    auto removals = dir.list_community_membership_revocations_for(c.community_key_id);
    if (!removals) return fail(std::move(removals.error()));
    if (!removed_by(*removals, identity, now)) out.insert(c.community_key_id);
  }
  return out;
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
  return check_write_scope_at(dir, writer_key, write_path, cohort_scope, target, wall_clock_now());
}

}  // namespace quarn::federation::rules

// The family and community members of the directory, one body for both dialects: the records are
// checked and prepared here (groups.cpp), then the dialect's step runs (store.hpp).
#include "federation/directory/backends.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/directory/groups/store.hpp"

namespace quarn::federation {

// Implements the group operations of the directory once for both database dialects. A write first
// prepares or admits its record and stops at the first error, so a refused record never reaches
// the database; a lookup first refuses a key containing NUL. The group_rows overload for the
// backend's type then runs the SQL. Roster adds come in two forms: the plain one reads and writes
// in separate steps joined by the row hash, and the recorded one retries a whole transaction that
// also stores an event.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_family(Family family) {
  auto prepared = prepare_family(std::move(family));
  if (!prepared) return fail(std::move(prepared.error()));
  return group_rows::insert_family(*backend_, *prepared);
}

// Hands add_roster_member three pieces: how to read the family, how to build the family with the
// new member, and how to write the result. The read and the write are separate calls, and neither
// a lock nor a transaction spans them. What links them is read_hash: a roster changed in between
// no longer matches, and the write reports 0 rows.
template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::add_family_member(std::string_view family_key_id, FamilyMember member) {
  constexpr std::string_view op = "add_family_member";
  return add_roster_member(
      op, "family_key_id", family_key_id, std::move(member), [&] { return lookup_family(family_key_id); },
      family_with_member,
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return group_rows::write_roster(*backend_, CohortKind::Family, op, family_key_id, members, hash, read_hash);
      });
}

// A NUL character is refused before the dialect is involved. PostgreSQL text cannot hold one while
// SQLite can, so without this check the two backends would treat the same key differently. The
// recorded add also checks its group key this way, and add_family_member gets the check through
// this lookup.
template <class Dialect>
DirResult<std::optional<Family>> DialectDirectory<Dialect>::lookup_family(std::string_view family_key_id) {
  if (auto ok = refuse_nul("lookup_family", family_key_id); !ok) return fail(std::move(ok.error()));
  return group_rows::lookup_family(*backend_, family_key_id);
}

template <class Dialect>
DirResult<std::vector<Family>> DialectDirectory<Dialect>::list_families_for_member(
    std::string_view member_identity_key_id) {
  if (auto ok = refuse_nul("list_families_for_member", member_identity_key_id); !ok)
    return fail(std::move(ok.error()));
  return group_rows::families_for_member(*backend_, member_identity_key_id);
}

// Admission receives the directory itself, so unlike prepare_family it is able to consult stored
// data. It finishes before insert_community takes its client or lock, so any lookup it makes does
// not run while this write holds one.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_community(Community community) {
  auto admitted = admit_community(*this, std::move(community));
  if (!admitted) return fail(std::move(admitted.error()));
  return group_rows::insert_community(*backend_, *admitted);
}

template <class Dialect>
DirResult<std::optional<Community>> DialectDirectory<Dialect>::lookup_community(std::string_view community_key_id) {
  if (auto ok = refuse_nul("lookup_community", community_key_id); !ok) return fail(std::move(ok.error()));
  return group_rows::lookup_community(*backend_, community_key_id);
}

template <class Dialect>
DirResult<std::vector<Community>> DialectDirectory<Dialect>::list_communities_for_member(
    std::string_view member_identity_key_id) {
  if (auto ok = refuse_nul("list_communities_for_member", member_identity_key_id); !ok)
    return fail(std::move(ok.error()));
  return group_rows::communities_for_member(*backend_, member_identity_key_id);
}

// family_removal turns the record into a PreparedRemoval, the form that carries the cohort, the
// table name, the event and the epoch flag. write_removal acts on those fields alone, so whatever
// sets a family apart from a community must be settled here.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  auto removal = family_removal(std::move(revocation));
  if (!removal) return fail(std::move(removal.error()));
  return group_rows::write_removal(*backend_, *removal);
}

// Differs from the family version only in the function that prepares the record; both end in the
// same transactional write.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_community_membership_revocation(
    CommunityMembershipRevocation revocation) {
  auto removal = community_removal(std::move(revocation));
  if (!removal) return fail(std::move(removal.error()));
  return group_rows::write_removal(*backend_, *removal);
}

// The argument is the key of the group whose removals are wanted, not that of a removed member.
template <class Dialect>
DirResult<std::vector<FamilyMembershipRevocation>> DialectDirectory<Dialect>::list_family_membership_revocations_for(
    std::string_view family_key_id) {
  if (auto ok = refuse_nul("list_family_membership_revocations_for", family_key_id); !ok)
    return fail(std::move(ok.error()));
  return group_rows::family_removals_for(*backend_, family_key_id);
}

template <class Dialect>
DirResult<std::vector<CommunityMembershipRevocation>>
DialectDirectory<Dialect>::list_community_membership_revocations_for(std::string_view community_key_id) {
  if (auto ok = refuse_nul("list_community_membership_revocations_for", community_key_id); !ok)
    return fail(std::move(ok.error()));
  return group_rows::community_removals_for(*backend_, community_key_id);
}

// The cell is not passed to the database step. The full geographic list, or the error from reading
// it, goes to keep_containing, which applies the cell, so the cost grows with the number of
// geographic communities and not with the number of matches.
template <class Dialect>
DirResult<std::vector<Community>> DialectDirectory<Dialect>::communities_containing(std::string_view cell_id) {
  return keep_containing(group_rows::geographic_communities(*backend_), cell_id);
}

// Uses the same read, build and write sequence as add_family_member. The cohort given to
// write_roster must agree with the lookup used here, otherwise the hash of one table would be
// compared in the other.
template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::add_community_member(std::string_view community_key_id,
                                                                CommunityMember member) {
  constexpr std::string_view op = "add_community_member";
  return add_roster_member(
      op, "community_key_id", community_key_id, std::move(member),
      [&] { return lookup_community(community_key_id); }, community_with_member,
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return group_rows::write_roster(*backend_, CohortKind::Community, op, community_key_id, members, hash,
                                        read_hash);
      });
}

// Adds a member and stores a hard case event in one transaction. The names match the unrecorded
// adds, so errors read the same whichever form was called.
template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::add_roster_member_recorded(CohortKind cohort, std::string_view group_key_id,
                                                                      RosterMember member, HardCaseEvent event) {
  const std::string_view op = cohort == CohortKind::Family ? "add_family_member" : "add_community_member";
  if (auto ok = refuse_nul(op, group_key_id); !ok) return fail(std::move(ok.error()));
  // The event row is built once, before the first attempt. Each retry therefore writes the same
  // prepared row, and an event that cannot be converted is refused before any transaction starts.
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  if (cohort == CohortKind::Family) {
    // The strings are moved out of member once, outside the retried lambda. Attempts take m by
    // const reference, so a second attempt sees the same member as the first; moving inside the
    // lambda would leave later attempts with emptied strings.
    const FamilyMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
    return retry_recorded_roster_add(
        op, group_key_id, [&] { return group_rows::recorded_add_attempt(*backend_, op, group_key_id, m, *row); });
  }
  const CommunityMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
  // The lambda opens a new transaction on every call, so a retry reads the roster again and does
  // not reuse the result of the attempt before it.
  return retry_recorded_roster_add(
      op, group_key_id, [&] { return group_rows::recorded_add_attempt(*backend_, op, group_key_id, m, *row); });
}

// These members have one body for both dialects; instantiate it for each.
#define QUARN_GROUP_MEMBERS(D)                                                                                     \
  template DirResult<void> DialectDirectory<D>::put_family(Family);                                              \
  template DirResult<bool> DialectDirectory<D>::add_family_member(std::string_view, FamilyMember);                \
  template DirResult<std::optional<Family>> DialectDirectory<D>::lookup_family(std::string_view);                 \
  template DirResult<std::vector<Family>> DialectDirectory<D>::list_families_for_member(std::string_view);        \
  template DirResult<void> DialectDirectory<D>::put_community(Community);                                         \
  template DirResult<std::optional<Community>> DialectDirectory<D>::lookup_community(std::string_view);           \
  template DirResult<std::vector<Community>> DialectDirectory<D>::list_communities_for_member(std::string_view);  \
  template DirResult<void> DialectDirectory<D>::put_family_membership_revocation(FamilyMembershipRevocation);     \
  template DirResult<void> DialectDirectory<D>::put_community_membership_revocation(                             \
      CommunityMembershipRevocation);                                                                             \
  template DirResult<std::vector<FamilyMembershipRevocation>>                                                     \
  DialectDirectory<D>::list_family_membership_revocations_for(std::string_view);                                  \
  template DirResult<std::vector<CommunityMembershipRevocation>>                                                  \
  DialectDirectory<D>::list_community_membership_revocations_for(std::string_view);                               \
  template DirResult<std::vector<Community>> DialectDirectory<D>::communities_containing(std::string_view);       \
  template DirResult<bool> DialectDirectory<D>::add_community_member(std::string_view, CommunityMember);          \
  template DirResult<bool> DialectDirectory<D>::add_roster_member_recorded(CohortKind, std::string_view,          \
                                                                           RosterMember, HardCaseEvent);
// The template bodies live in this source file, so other translation units can link only to what
// is instantiated here. A new group member needs its line in the macro, or its callers fail at
// link time.
QUARN_GROUP_MEMBERS(SqliteDialect)
QUARN_GROUP_MEMBERS(PostgresDialect)
#undef QUARN_GROUP_MEMBERS

}  // namespace quarn::federation

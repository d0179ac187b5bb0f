// What both backends do to a family or community write before touching storage: the
// consensus-protocol form, the refusal of text storage cannot hold, times cut to whole
// microseconds, the admission gates of a community, the roster append, the removal rules; and the
// texts the bodies bind. The statements themselves live in sqlite.cpp / postgres.cpp beside this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/rules/hard_case_store.hpp"

namespace quarn::federation {

// Accepted, byte for byte: "majority", "unanimous", "founder_only"; "quorum:N/M" with N and M
// unsigned 32-bit decimals (an optional '+', leading zeros allowed), 1 <= M, N <= M; "weighted:" or
// "custom:" followed by at least one character. Refusal: federation_consensus_protocol_malformed
// carrying the whole text.
DirResult<void> check_consensus_protocol_form(std::string_view text);

// Form check, U+0000 refusal, times cut to microseconds, the computed row hash in place.
DirResult<Family> prepare_family(Family family);

// Form check, U+0000 refusal, times cut, the geographic gate (one clock reading), the cohort gate,
// the computed row hash in place.
DirResult<Community> admit_community(FederationDirectory& dir, Community community);

// The owner-binding rule of community members (node and agent keys must be owner-bound), with the
// exemption of an infrastructure community whose own live key is registered "substrate_dizoziz".
DirResult<void> check_community_cohort_subkind(FederationDirectory& dir, const Community& community, Timestamp now);

// The roster add: none when the roster already names the member's key_id; otherwise the group
// with the member appended and its new row hash. The member's text is checked and its time cut.
DirResult<std::optional<Family>> family_with_member(Family family, FamilyMember member);
DirResult<std::optional<Community>> community_with_member(Community community, CommunityMember member);

// The failure of a roster add whose row changed between its read and its write.
FederationError lost_update(std::string_view operation, std::string_view group_key_id);

// A roster add on either backend: read the group, add the member (false when the roster already
// names its key), and store the new roster through `write(members_json, new_hash, read_hash)`, the
// dialect's update guarded on the row hash that was read, which answers the number of rows changed
// (none: the roster changed under the read, a lost update). `key_name` names the group's key in the
// refusal of an unknown group ("{op} names unknown {key_name} {key}").
template <class Lookup, class With, class Member, class Write>
DirResult<bool> add_roster_member(std::string_view op, std::string_view key_name, std::string_view key, Member member,
                                  Lookup&& lookup, With&& with, Write&& write) {
  auto found = lookup();
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    return fail(FederationError::invalid_argument(std::string(op) + " names unknown " + std::string(key_name) + " " +
                                                  std::string(key)));
  }
  const std::string read_hash = (*found)->dizoziz_row_hash;
  auto updated = with(std::move(**found), std::move(member));
  if (!updated) return fail(std::move(updated.error()));
  if (!*updated) return false;
  auto changed = write(members_to_json_text((*updated)->members), (*updated)->dizoziz_row_hash, read_hash);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(lost_update(op, key));
  return true;
}

// ---- a roster add recorded by its hard case (cohort_add_member) ----------------------------------

// What one attempt of a recorded roster add did. Only Added writes anything.
enum class RosterAddOutcome { Added, AlreadyListed, LostUpdate };

// One attempt, inside the dialect's transaction: `lookup()` reads the group's row while holding it
// (DirResult<std::optional<Group>>), the add is decided as add_roster_member decides it, `write(...)`
// stores the roster guarded on the row hash read (no row changed: LostUpdate) and `record()` writes
// the admission's hard case. Only Added has written anything; a refusal is rolled back by the dialect.
template <class Lookup, class With, class Member, class Write, class Record>
DirResult<RosterAddOutcome> recorded_roster_add_steps(std::string_view op, std::string_view key_name,
                                                      std::string_view key, Member member, Lookup&& lookup,
                                                      With&& with, Write&& write, Record&& record) {
  auto found = lookup();
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    return fail(FederationError::invalid_argument(std::string(op) + " names unknown " + std::string(key_name) + " " +
                                                  std::string(key)));
  }
  const std::string read_hash = (*found)->dizoziz_row_hash;
  auto updated = with(std::move(**found), std::move(member));
  if (!updated) return fail(std::move(updated.error()));
  if (!*updated) return RosterAddOutcome::AlreadyListed;
  auto changed = write(members_to_json_text((*updated)->members), (*updated)->dizoziz_row_hash, read_hash);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return RosterAddOutcome::LostUpdate;
  if (auto ok = record(); !ok) return fail(std::move(ok.error()));
  return RosterAddOutcome::Added;
}

// How many transactions a recorded roster add runs before it refuses a roster that keeps changing.
inline constexpr int kRosterAddAttempts = 8;

// The refusal after the last attempt: federation_conflict.
FederationError roster_add_conflict(std::string_view operation, std::string_view group_key_id);

// The recorded add on either backend: `attempt()` runs one transaction (DirResult<RosterAddOutcome>),
// again after a lost update, up to kRosterAddAttempts times. True when the member was added with its
// event, false when the roster already named its key.
template <class Attempt>
DirResult<bool> retry_recorded_roster_add(std::string_view op, std::string_view group_key_id, Attempt&& attempt) {
  for (int i = 0; i < kRosterAddAttempts; ++i) {
    auto outcome = attempt();
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome != RosterAddOutcome::LostUpdate) return *outcome == RosterAddOutcome::Added;
  }
  return fail(roster_add_conflict(op, group_key_id));
}

// The removal records as stored: U+0000 refused, times cut, the computed row hash in place.
DirResult<FamilyMembershipRevocation> prepare_family_removal(FamilyMembershipRevocation r);
// Also refuses an effective_at more than 60 seconds after `now`.
DirResult<CommunityMembershipRevocation> prepare_community_removal(CommunityMembershipRevocation r, Timestamp now);

// A membership removal ready for its one transaction: the removal row, its hard case and, for a
// community, the advance of the community's DEK epoch, committed together, so a failed step leaves
// none of them and a retry finds nothing half-written.
struct PreparedRemoval {
  CohortKind cohort = CohortKind::Family;
  const char* table;  // "family_membership_revocation" or "community_membership_revocation"
  std::string group_key_id;
  std::string removed_identity_key_id;
  Timestamp removed_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::string witnesses;  // the witness list as JSON text
  std::string dizoziz_row_hash;
  rules::HardCaseRow event;
  bool advances_dek_epoch = false;
};

// A family removal ready to write: prepared, with its "family_membership_change" hard case.
DirResult<PreparedRemoval> family_removal(FamilyMembershipRevocation revocation);

// A community removal ready to write: prepared against the wall clock, with its
// "community_membership_change" hard case and the advance of the DEK epoch.
DirResult<PreparedRemoval> community_removal(CommunityMembershipRevocation revocation);

// RFC 3339 in UTC with "+00:00" (the SQLite column form).
std::string stored_time_text(Timestamp t);

// A JSON array of strings, compact.
std::string string_list_json(const std::vector<std::string>& items);

// The roster containment probe `[{"key_id": <id>}]` as JSON text (bound as jsonb, never pasted).
std::string roster_probe_json(std::string_view key_id);

// The communities whose constraint cell contains `cell`, kept in the given order.
std::vector<Community> keep_containing(std::vector<Community> geographic, std::string_view cell);
// The same over the dialect's read of the geographic communities; a failed read fails.
DirResult<std::vector<Community>> keep_containing(DirResult<std::vector<Community>> geographic, std::string_view cell);

}  // namespace quarn::federation

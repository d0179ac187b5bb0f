// Roster changes of one member (slots 55-57): admit, revoke, swap. Written once against the
// interface. An admission appends to the stored roster; a removal never edits it but appends a
// revocation whose effective time decides when the member stops being active. Each family or
// community change also leaves a hard-case event, written in the same transaction as the change.
#include "federation/directory/directory.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "json/time.hpp"
#include "federation/rules/hard_cases.hpp"

namespace quarn::federation {

namespace {

FederationError self_refused(std::string_view message) { return FederationError::invalid_argument(std::string(message)); }

constexpr std::string_view kSelfAdd =
    "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries device_class / "
    "hardware_attestation / encryption_pubkeys a RosterMember cannot)";
constexpr std::string_view kSelfSwap =
    "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
    "put_identity_occurrence_revocation";

// The identifiers of addition events begin with this word for both kinds of group.
constexpr std::string_view kAdditionIdPrefix = "family_membership_change";

}  // namespace

// slot 55. The roster add and its event are one write (add_roster_member_recorded): a member is
// never on the roster without its "added" event, nor an event written for a member not added.
DirResult<bool> FederationDirectory::add_member(CohortKind cohort, std::string_view group_key_id,
                                                RosterMember member) {
  if (cohort == CohortKind::Self) return fail(self_refused(kSelfAdd));
  if (auto ok = refuse_nul("group_key_id", group_key_id); !ok) return fail(std::move(ok.error()));
  HardCaseEvent event =
      rules::membership_added_event(kAdditionIdPrefix, group_key_id, member.key_id, json::now_utc());
  event.kind = std::string(*rules::membership_change_kind(cohort));
  return add_roster_member_recorded(cohort, group_key_id, std::move(member), std::move(event));
}

// slot 56. No check that the key is on the roster: the revocation tables' keys decide.
DirResult<void> FederationDirectory::revoke_member(CohortKind cohort, std::string_view group_key_id,
                                                   std::string_view removed_key_id, RevokeSpec spec) {
  const Timestamp now = json::now_utc();
  if (auto ok = refuse_nul("group_key_id", group_key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("removed_key_id", removed_key_id); !ok) return fail(std::move(ok.error()));
  const Timestamp effective_at = spec.effective_at.truncated_to_micros();
  switch (cohort) {
    case CohortKind::Self:
      return put_identity_occurrence_revocation(IdentityOccurrenceRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, effective_at, std::move(spec.reason),
          std::move(spec.witness_set), std::string()});
    case CohortKind::Family: {
      auto stored = put_family_membership_revocation(FamilyMembershipRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, effective_at, std::move(spec.reason),
          std::move(spec.witness_set), std::string()});
      if (!stored) return stored;
      break;
    }
    case CohortKind::Community: {
      auto stored = put_community_membership_revocation(CommunityMembershipRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, effective_at, std::move(spec.reason),
          std::move(spec.witness_set), std::string()});
      if (!stored) return stored;
      break;
    }
  }
  // The revocation store records the same event under the same identifier; recording it again
  // leaves the stored one as it is.
  return record_hard_case(rules::membership_removed_event(*rules::membership_change_kind(cohort), group_key_id,
                                                          removed_key_id, effective_at));
}

// slot 57: revoke, then admit; two operations, so a failed admission leaves the revocation.
DirResult<bool> FederationDirectory::swap_member(CohortKind cohort, std::string_view group_key_id,
                                                 std::string_view out_key_id, RosterMember incoming,
                                                 RevokeSpec spec) {
  if (cohort == CohortKind::Self) return fail(self_refused(kSelfSwap));
  if (auto revoked = revoke_member(cohort, group_key_id, out_key_id, std::move(spec)); !revoked) {
    return fail(std::move(revoked.error()));
  }
  return add_member(cohort, group_key_id, std::move(incoming));
}

}  // namespace quarn::federation

// Membership changes under quorum (slots 64-68): the basis of a group, the envelope its members
// cosign, the verification of a strict-majority quorum of the roster in force, and the supersede
// that applies a change only once it is so authorized. Written once against the interface.
#include <set>

#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/directory.hpp"
#include "federation/rules/scope.hpp"
#include "json/time.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/tovrel_genesis.hpp"

namespace quarn::federation {

namespace {

FederationError not_authorized(std::string_view why) {
  return FederationError::invalid_argument("verify_membership_quorum: membership change not authorized: " +
                                           std::string(why));
}

template <class Group>
json::Value basis_of(const Group& group, const std::string& key_id, const std::string& name, bool entrenched) {
  json::Array members;
  members.reserve(group.members.size());
  for (const auto& m : group.members) {
    members.push_back(json::Value(json::Object::from_unsorted({
        {"key_id", json::Value(m.key_id)},
        {"role", json::Value(m.role ? *m.role : std::string("member"))},
    })));
  }
  return json::Value(json::Object::from_unsorted({
      {"family_key_id", json::Value(key_id)},
      {"family_name", json::Value(name)},
      {"members", json::Value(std::move(members))},
      {"consensus_protocol", json::Value(group.consensus_protocol)},
      {"consensus_protocol_entrenched", json::Value(entrenched)},
  }));
}

// Whether a key row's validity window holds `now`; the key speaks when, besides, no revocation of
// it is in effect.
bool key_in_window(const KeyRecord& key, Timestamp now) {
  if (key.valid_from > now) return false;
  return !key.valid_until || now < *key.valid_until;
}

// An envelope whose canonical bytes equal those of an envelope already recorded on a version of
// the group has been applied: its cosignatures are spent.
bool already_applied(const std::vector<json::Value>& authorizations, const std::string& canonical) {
  for (const auto& authorization : authorizations) {
    const json::Value* recorded = authorization.get("change_envelope");
    if (!recorded) continue;
    auto bytes = verify::jcs_canonicalize(*recorded);
    if (bytes && *bytes == canonical) return true;
  }
  return false;
}

// The basis of a group and the key ids of its active roster (the stored roster less the members
// whose removal has taken effect), from one read of the group and one of its removals.
struct GroupState {
  json::Value basis;
  std::set<std::string, std::less<>> active_ids;
};

// `with_active`: whether the removals are read too; without them the active ids are left empty.
DirResult<GroupState> read_group_state(FederationDirectory& dir, CohortKind cohort, std::string_view group_key_id,
                                       bool with_active) {
  const auto state_of = [&](const auto& group, const std::string& key_id, const std::string& name, bool entrenched,
                            auto removals) -> DirResult<GroupState> {
    GroupState state{basis_of(group, key_id, name, entrenched), {}};
    if (!with_active) return state;
    auto removed = removals();
    if (!removed) return fail(std::move(removed.error()));
    for (const auto& m : rules::active_roster(group.members, *removed, json::now_utc())) {
      state.active_ids.insert(m.key_id);
    }
    return state;
  };
  switch (cohort) {
    case CohortKind::Family: {
      auto family = dir.lookup_family(group_key_id);
      if (!family) return fail(std::move(family.error()));
      if (!*family) {
        return fail(FederationError::invalid_argument("unknown family group " + std::string(group_key_id)));
      }
      const Family& f = **family;
      return state_of(f, f.family_key_id, f.family_name, f.consensus_protocol_entrenched,
                      [&] { return dir.list_family_membership_revocations_for(group_key_id); });
    }
    case CohortKind::Community: {
      auto community = dir.lookup_community(group_key_id);
      if (!community) return fail(std::move(community.error()));
      if (!*community) {
        return fail(FederationError::invalid_argument("unknown community group " + std::string(group_key_id)));
      }
      const Community& c = **community;
      return state_of(c, c.community_key_id, c.community_name, false,
                      [&] { return dir.list_community_membership_revocations_for(group_key_id); });
    }
    case CohortKind::Self:
      break;
  }
  return fail(FederationError::invalid_argument("the `self` cohort has no quorum / membership-change envelope"));
}

template <class Group>
DirResult<std::uint32_t> supersede_with_quorum(FederationDirectory& dir, CohortKind cohort, Group content,
                                               const std::string& key_id, json::Value envelope,
                                               std::vector<ThresholdSignature> signatures) {
  std::set<std::string, std::less<>> roster;
  for (const auto& m : content.members) roster.insert(m.key_id);
  const std::vector<std::string> roster_ids(roster.begin(), roster.end());
  if (auto ok = cohorts::check_supersede_change_envelope(key_id, roster_ids, content.consensus_protocol, envelope);
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = dir.verify_membership_quorum(cohort, key_id, envelope, signatures); !ok) {
    return fail(std::move(ok.error()));
  }
  json::Value authorization = cohorts::quorum_authorization(std::move(envelope), signatures);
  if constexpr (std::is_same_v<Group, Family>) {
    return dir.supersede_family(std::move(content), std::move(authorization));
  } else {
    return dir.supersede_community(std::move(content), std::move(authorization));
  }
}

}  // namespace

// slot 64. The pinned keys are those of the active roster, of every member of the stored roster
// (a member whose removal is in effect stays on it until the group is superseded, and the rule
// needs a key for each) and of every proposed member. Only cosignatures of active members whose
// key is in force are counted.
DirResult<void> FederationDirectory::verify_membership_quorum(CohortKind cohort, std::string_view group_key_id,
                                                             const json::Value& change_envelope,
                                                             std::span<const ThresholdSignature> signatures) {
  auto state = read_group_state(*this, cohort, group_key_id, true);
  if (!state) return fail(std::move(state.error()));
  const json::Value& basis = state->basis;
  const std::set<std::string, std::less<>>& active_ids = state->active_ids;

  std::set<std::string, std::less<>> wanted = active_ids;
  for (auto& id : cohorts::envelope_roster_key_ids(change_envelope)) wanted.insert(std::move(id));
  for (auto& id : cohorts::envelope_roster_key_ids(basis)) wanted.insert(std::move(id));
  const std::vector<std::string> wanted_ids(wanted.begin(), wanted.end());
  auto reads = quorum_reads(cohort, group_key_id, wanted_ids);
  if (!reads) return fail(std::move(reads.error()));
  if (!reads->keys) return fail(std::move(reads->keys.error()));

  const Timestamp now = json::now_utc();
  std::vector<ThresholdMember> pinned;
  pinned.reserve(reads->keys->size());
  // The active members whose key is inside its window; the others' revocations are not looked at.
  std::set<std::string, std::less<>> may_sign;
  // The rows come by key_id, the order of `wanted`; a key without a row pins nothing.
  for (const KeyRecord& k : *reads->keys) {
    if (!wanted.contains(k.key_id)) continue;
    pinned.push_back(ThresholdMember{k.key_id, k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64, std::nullopt});
    if (active_ids.contains(k.key_id) && key_in_window(k, now)) may_sign.insert(k.key_id);
  }
  if (!may_sign.empty()) {
    if (!reads->revocations) return fail(std::move(reads->revocations.error()));
    for (const auto& r : *reads->revocations)
      if (r.effective_at <= now) may_sign.erase(r.revoked_key_id);
  }

  std::vector<verify::ThresholdSignature> counted;
  counted.reserve(signatures.size());
  for (const auto& s : signatures) {
    if (!may_sign.contains(s.member_id)) continue;
    counted.push_back(verify::ThresholdSignature{s.member_id, s.ed25519_signature_base64, s.mldsa65_signature_base64});
  }

  if (auto ok = verify::verify_membership_change(basis, change_envelope, counted, pinned); !ok) {
    return fail(not_authorized(ok.error().display()));
  }
  auto canonical = verify::jcs_canonicalize(change_envelope);
  if (!canonical) return fail(not_authorized("canonicalize: " + canonical.error().display()));
  if (!reads->authorizations) return fail(std::move(reads->authorizations.error()));
  if (already_applied(*reads->authorizations, *canonical)) return fail(not_authorized("envelope already applied"));
  return {};
}

// slot 65
DirResult<json::Value> FederationDirectory::membership_change_basis(CohortKind cohort, std::string_view group_key_id) {
  auto state = read_group_state(*this, cohort, group_key_id, false);
  if (!state) return fail(std::move(state.error()));
  return std::move(state->basis);
}

// slot 66: nothing in the proposal is judged here; the verification does.
DirResult<json::Value> FederationDirectory::build_membership_change_envelope(
    CohortKind cohort, std::string_view group_key_id, std::span<const std::string> new_member_key_ids,
    bool entrenched, std::optional<std::string_view> consensus_protocol) {
  auto basis = membership_change_basis(cohort, group_key_id);
  if (!basis) return fail(std::move(basis.error()));
  const auto role = cohort == CohortKind::Community ? verify::ThresholdRole::Member : verify::ThresholdRole::Founder;
  return verify::build_membership_change(*basis, {new_member_key_ids.begin(), new_member_key_ids.end()}, role,
                                         entrenched, consensus_protocol);
}

// slot 67
DirResult<std::uint32_t> FederationDirectory::supersede_family_with_quorum(Family content, json::Value change_envelope,
                                                                          std::vector<ThresholdSignature> signatures) {
  const std::string key_id = content.family_key_id;
  return supersede_with_quorum(*this, CohortKind::Family, std::move(content), key_id, std::move(change_envelope),
                               std::move(signatures));
}

// slot 68
DirResult<std::uint32_t> FederationDirectory::supersede_community_with_quorum(
    Community content, json::Value change_envelope, std::vector<ThresholdSignature> signatures) {
  const std::string key_id = content.community_key_id;
  return supersede_with_quorum(*this, CohortKind::Community, std::move(content), key_id, std::move(change_envelope),
                               std::move(signatures));
}

}  // namespace quarn::federation

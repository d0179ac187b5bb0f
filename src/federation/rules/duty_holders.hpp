// Who may act for a community: its authority roots, the moderators those roots name through
// scoped delegation grants, the holders of a duty over a community or over a piece of content, and
// the moderation-duty test of a signer. Written once against the directory's operations, so both
// backends answer alike; every read failure is returned unchanged and nothing is cached.
//
// Only live facts decide. The roots come from the community's active roster (a removed founder is
// no root), roots count only when owner-bound, the grant walk follows only live grants (unexpired,
// not retracted by their granter, granter and delegate unrevoked: walk_delegations), and the
// subjects of a content's binding attestations count only while those attestations are unexpired
// and not withdrawn by their attester.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/rules/authority.hpp"
#include "federation/rules/dimension.hpp"
#include "federation/rules/owner_binding.hpp"
#include "federation/rules/scope.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

// How many grants from an authority root (or a candidate duty holder) a duty travels.
inline constexpr std::uint64_t kModeratorDepth = 5;

// The walk of the moderation duties: attenuating, withdrawals honoured.
inline constexpr DelegationWalk kModeratorWalk{.attenuate = true, .honour_withdrawals = true};

// The consensus protocol under which only the founders are roots.
inline constexpr std::string_view kFounderOnly = "founder_only";

// 64 characters, each a digit or a lower-case a-f: the only content hash that is looked up.
bool is_lower_hex_sha256(std::string_view text);

// federation_invalid_argument "<argument> holds U+0000" for a text storage cannot hold (a text
// parameter is cut at U+0000 on PostgreSQL, so "k\0x" would act on "k"); none otherwise.
Result<void, FederationError> refuse_nul_text(std::string_view argument, std::string_view text);

// The key ids of the roster entries that are authority roots: the founders (role exactly
// "founder") under "founder_only", every member otherwise; each once.
template <class Member>
std::set<std::string> authority_roots_of(std::string_view consensus_protocol, const std::vector<Member>& members) {
  std::set<std::string> roots;
  const bool founders_only = consensus_protocol == kFounderOnly;
  for (const auto& m : members)
    if (!founders_only || (m.role && *m.role == "founder")) roots.insert(m.key_id);
  return roots;
}

// The authority roots of a community among its members active at `now`; an unknown community has
// none.
template <class Dir>
Result<std::set<std::string>, FederationError> community_authority_roots_at(Dir& dir, std::string_view community_id,
                                                                            Timestamp now) {
  if (auto ok = refuse_nul_text("community_id", community_id); !ok) return fail(std::move(ok.error()));
  auto community = dir.lookup_community(community_id);
  if (!community) return fail(std::move(community.error()));
  if (!*community) return std::set<std::string>{};
  auto removals = dir.list_community_membership_revocations_for(community_id);
  if (!removals) return fail(std::move(removals.error()));
  auto active = active_roster(std::move((*community)->members), *removals, now);
  return authority_roots_of((*community)->consensus_protocol, active);
}

// Every key a live grant chain carrying `duty` reaches from `issuer`, at most five grants deep,
// attenuating and honouring withdrawals (the issuer itself only when a grant leads back to it).
template <class Dir>
Result<std::set<std::string>, FederationError> delegates_under_scope_at(Dir& dir, std::string_view issuer,
                                                                        std::string_view duty, Timestamp now) {
  std::set<std::string> reached;
  auto walked = walk_delegations(dir, issuer, duty, kModeratorDepth, kModeratorWalk, now,
                                 [&](const std::string& delegate) {
                                   reached.insert(delegate);
                                   return false;
                                 });
  if (!walked) return fail(std::move(walked.error()));
  return reached;
}

// The moderators of a community for a duty: every owner-bound root and every key its live grant
// chains carrying the duty reach; each once, sorted bytewise.
template <class Dir>
Result<std::vector<std::string>, FederationError> moderators_of_at(Dir& dir, std::string_view community_key_id,
                                                                   std::string_view duty, Timestamp now) {
  if (auto ok = refuse_nul_text("duty", duty); !ok) return fail(std::move(ok.error()));
  auto roots = community_authority_roots_at(dir, community_key_id, now);
  if (!roots) return fail(std::move(roots.error()));
  // Every key the walks reach (delegates_under_scope_at of each root), gathered as met and put in
  // order once at the end: the trees are large and their keys share long prefixes.
  std::vector<std::string> out;
  for (const auto& root : *roots) {
    auto bound = is_owner_bound_at(dir, root, now);
    if (!bound) return fail(std::move(bound.error()));
    if (!*bound) continue;
    out.push_back(root);
    auto walked = walk_delegations(dir, root, duty, kModeratorDepth, kModeratorWalk, now,
                                   [&](const std::string& delegate) {
                                     out.push_back(delegate);
                                     return false;
                                   });
    if (!walked) return fail(std::move(walked.error()));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether `key_id` is among moderators_of_at for the same community and duty; stops at the first
// root that shows it.
template <class Dir>
Result<bool, FederationError> is_named_moderator_at(Dir& dir, std::string_view key_id, std::string_view community_id,
                                                    std::string_view duty, Timestamp now) {
  if (auto ok = refuse_nul_text("key_id", key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul_text("duty", duty); !ok) return fail(std::move(ok.error()));
  auto roots = community_authority_roots_at(dir, community_id, now);
  if (!roots) return fail(std::move(roots.error()));
  const std::set<std::string> wanted{std::string(key_id)};
  for (const auto& root : *roots) {
    auto bound = is_owner_bound_at(dir, root, now);
    if (!bound) return fail(std::move(bound.error()));
    if (!*bound) continue;
    if (root == key_id) return true;
    auto reached = delegation_reachable(dir, root, wanted, duty, kModeratorDepth, kModeratorWalk, now);
    if (!reached) return fail(std::move(reached.error()));
    if (*reached) return true;
  }
  return false;
}

// The holders of a duty over a community: its owner-bound authority roots. The duty itself does
// not change the set; an empty community id gives none without a read.
template <class Dir>
Result<std::set<std::string>, FederationError> duty_holders_for_community_at(Dir& dir, std::string_view community_id,
                                                                             std::string_view duty, Timestamp now) {
  if (auto ok = refuse_nul_text("duty", duty); !ok) return fail(std::move(ok.error()));
  if (community_id.empty()) return std::set<std::string>{};
  auto roots = community_authority_roots_at(dir, community_id, now);
  if (!roots) return fail(std::move(roots.error()));
  std::set<std::string> holders;
  for (const auto& root : *roots) {
    auto bound = is_owner_bound_at(dir, root, now);
    if (!bound) return fail(std::move(bound.error()));
    if (*bound) holders.insert(root);
  }
  return holders;
}

// The holders of a duty over a piece of content: the subjects of the live federation `scores`
// attestations binding the content (a hash that is not 64 lower-case hex digits reads nothing),
// united with the community's holders.
template <class Dir>
Result<std::set<std::string>, FederationError> duty_holders_for_content_at(Dir& dir, std::string_view content_sha256,
                                                                           std::string_view community_id,
                                                                           std::string_view duty, Timestamp now) {
  if (auto ok = refuse_nul_text("community_id", community_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul_text("duty", duty); !ok) return fail(std::move(ok.error()));
  std::set<std::string> holders;
  if (is_lower_hex_sha256(content_sha256)) {
    auto binding = dir.attestations_binding_content(content_sha256);
    if (!binding) return fail(std::move(binding.error()));
    for (const auto& a : *binding) {
      if (!attestation_live(a, now)) continue;
      auto withdrawn = dir.stored_retraction_id("withdraws", a.attesting_key_id, a.attestation_id);
      if (!withdrawn) return fail(std::move(withdrawn.error()));
      if (*withdrawn) continue;
      holders.insert(a.subject_key_ids.begin(), a.subject_key_ids.end());
    }
  }
  auto community = duty_holders_for_community_at(dir, community_id, duty, now);
  if (!community) return fail(std::move(community.error()));
  holders.merge(*community);
  return holders;
}

// Whether `signer` holds `duty` for `target`: it is itself a candidate, or an owner-bound
// candidate reaches it through a live grant chain carrying the duty (five grants, attenuating,
// withdrawals honoured). Otherwise federation_delegated_scope_unauthorized(signer, target, duty).
template <class Dir>
Result<void, FederationError> signer_holds_moderation_duty_at(Dir& dir, std::string_view signer,
                                                              const std::set<std::string>& candidates,
                                                              std::string_view duty, std::string_view target,
                                                              Timestamp now) {
  if (candidates.contains(std::string(signer))) return {};
  const std::set<std::string> wanted{std::string(signer)};
  for (const auto& candidate : candidates) {
    auto bound = is_owner_bound_at(dir, candidate, now);
    if (!bound) return fail(std::move(bound.error()));
    if (!*bound) continue;
    auto reached = delegation_reachable(dir, candidate, wanted, duty, kModeratorDepth, kModeratorWalk, now);
    if (!reached) return fail(std::move(reached.error()));
    if (*reached) return {};
  }
  return fail(FederationError::delegated_scope_unauthorized(std::string(signer), std::string(target),
                                                           std::string(duty)));
}

// The duty a moderation dimension demands: "moderate" for "moderation:...", "review" for
// "reconsideration:...", none for any other. The prefix is tested on the dimension trimmed as the
// dimension validation trims it, so leading blanks cannot slip a filing past the duty check.
std::optional<std::string_view> moderation_duty_for(std::string_view dimension);

// The moderation admission of a `scores` attestation on a moderation or reconsideration dimension:
// its signer must hold the demanded duty over its own subjects or the envelope's "community_id"
// (signer_holds_moderation_duty_at over the subjects and the community's duty holders). Every other
// attestation is admitted without a read.
template <class Dir>
Result<void, FederationError> admit_moderation_attestation_at(Dir& dir, const Attestation& a, Timestamp now) {
  if (a.attestation_type != "scores" || !a.attestation_envelope.is_object()) return {};
  const auto dimension = json_dimension_field(a.attestation_envelope);
  if (!dimension) return {};
  const auto duty = moderation_duty_for(*dimension);
  if (!duty) return {};
  const json::Value* named = a.attestation_envelope.get("community_id");
  const std::string_view community = named ? named->as_string().value_or(std::string_view{}) : std::string_view{};
  std::set<std::string> candidates(a.subject_key_ids.begin(), a.subject_key_ids.end());
  auto holders = duty_holders_for_community_at(dir, community, *duty, now);
  if (!holders) return fail(std::move(holders.error()));
  candidates.merge(*holders);
  return signer_holds_moderation_duty_at(dir, a.attesting_key_id, candidates, *duty, *dimension, now);
}

template <class Dir>
Result<void, FederationError> admit_moderation_attestation(Dir& dir, const Attestation& a) {
  return admit_moderation_attestation_at(dir, a, json::now_utc());
}

// The same, at the wall clock's instant.
template <class Dir>
Result<std::set<std::string>, FederationError> community_authority_roots(Dir& dir, std::string_view community_id) {
  return community_authority_roots_at(dir, community_id, json::now_utc());
}
template <class Dir>
Result<std::set<std::string>, FederationError> delegates_under_scope(Dir& dir, std::string_view issuer,
                                                                     std::string_view duty) {
  return delegates_under_scope_at(dir, issuer, duty, json::now_utc());
}
template <class Dir>
Result<std::vector<std::string>, FederationError> moderators_of(Dir& dir, std::string_view community_key_id,
                                                                std::string_view duty) {
  return moderators_of_at(dir, community_key_id, duty, json::now_utc());
}
template <class Dir>
Result<bool, FederationError> is_named_moderator(Dir& dir, std::string_view key_id, std::string_view community_id,
                                                 std::string_view duty) {
  return is_named_moderator_at(dir, key_id, community_id, duty, json::now_utc());
}
template <class Dir>
Result<std::set<std::string>, FederationError> duty_holders_for_community(Dir& dir, std::string_view community_id,
                                                                          std::string_view duty) {
  return duty_holders_for_community_at(dir, community_id, duty, json::now_utc());
}
template <class Dir>
Result<std::set<std::string>, FederationError> duty_holders_for_content(Dir& dir, std::string_view content_sha256,
                                                                        std::string_view community_id,
                                                                        std::string_view duty) {
  return duty_holders_for_content_at(dir, content_sha256, community_id, duty, json::now_utc());
}
template <class Dir>
Result<void, FederationError> signer_holds_moderation_duty(Dir& dir, std::string_view signer,
                                                           const std::set<std::string>& candidates,
                                                           std::string_view duty, std::string_view target) {
  return signer_holds_moderation_duty_at(dir, signer, candidates, duty, target, json::now_utc());
}

}  // namespace quarn::federation::rules

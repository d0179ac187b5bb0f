// Owner binding: whether a key is shown to act for a human identity of the "user" role, directly
// (its own key row), through a live occurrence binding, or through a live delegates_to granted by
// a user-role key. Fail-closed: what cannot be shown from the stored rows answers false; only a
// failing read is an error.
//
// Only live facts count: the occurrence binding as live_identity_for_occurrence resolves it, and a
// delegation that is unexpired, not retracted by its granter (a `withdraws` or `recants` about the
// key) and issued by a granter with no key revocation in effect. A key under a revocation in effect
// is bound to nobody, and a revoked key anchors nothing.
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
#include "federation/rules/live_identity.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

// A key row exists and one piece of its comma-separated identity_type is exactly "user".
template <class Dir>
Result<bool, FederationError> is_user_role_key(Dir& dir, std::string_view key_id) {
  auto key = dir.lookup_public_key(key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return false;
  for (const auto& piece : split_comma_list((*key)->identity_type))
    if (piece == "user") return true;
  return false;
}

// How far the owner-binding walk goes: to the first anchor (is the key bound?), to the end of the
// first step that finds one (the audit path), or through every step (all anchors).
enum class OwnerWalk : std::uint8_t { FirstAnchor, FirstStep, Every };

// What the walk found, by step: the key itself, the identity its occurrence is live-bound to, and
// the user-role granters of its live, unretracted delegations, each once in the order met.
struct OwnerAnchors {
  std::optional<std::string> direct;
  std::optional<std::string> identity;
  std::vector<std::string> granters;
  bool any() const { return direct || identity || !granters.empty(); }
};

// A key under a revocation in effect is never owner-bound, and no revoked key anchors it.
template <class Dir>
Result<OwnerAnchors, FederationError> owner_binding_anchors(Dir& dir, std::string_view key_id, Timestamp now,
                                                           OwnerWalk walk) {
  OwnerAnchors out;
  auto self_revoked = key_revoked_at(dir, key_id, now);
  if (!self_revoked) return fail(std::move(self_revoked.error()));
  if (*self_revoked) return out;

  auto direct = is_user_role_key(dir, key_id);
  if (!direct) return fail(std::move(direct.error()));
  if (*direct) {
    out.direct.emplace(key_id);
    if (walk != OwnerWalk::Every) return out;
  }

  auto identity = live_identity_for_occurrence(dir, key_id, now);
  if (!identity) return fail(std::move(identity.error()));
  if (*identity) {
    auto through = is_user_role_key(dir, **identity);
    if (!through) return fail(std::move(through.error()));
    if (*through) {
      auto revoked = key_revoked_at(dir, **identity, now);
      if (!revoked) return fail(std::move(revoked.error()));
      if (!*revoked) {
        out.identity = std::move(**identity);
        if (walk != OwnerWalk::Every) return out;
      }
    }
  }

  auto edges = dir.list_attestations_for(key_id);
  if (!edges) return fail(std::move(edges.error()));
  std::set<std::string, std::less<>> examined;
  for (const auto& a : *edges) {
    if (a.attestation_type != "delegates_to" || !attestation_live(a, now)) continue;
    // The answer for one granter does not depend on which of its grants is looked at.
    if (!examined.insert(a.attesting_key_id).second) continue;
    auto granter_user = is_user_role_key(dir, a.attesting_key_id);
    if (!granter_user) return fail(std::move(granter_user.error()));
    if (!*granter_user) continue;
    auto revoked = key_revoked_at(dir, a.attesting_key_id, now);
    if (!revoked) return fail(std::move(revoked.error()));
    if (*revoked) continue;
    auto issued = dir.list_attestations_by(a.attesting_key_id);
    if (!issued) return fail(std::move(issued.error()));
    if (retracted_delegates(*issued).contains(key_id)) continue;
    out.granters.push_back(a.attesting_key_id);
    if (walk == OwnerWalk::FirstAnchor) return out;
  }
  return out;
}

template <class Dir>
Result<bool, FederationError> is_owner_bound_at(Dir& dir, std::string_view key_id, Timestamp now) {
  auto found = owner_binding_anchors(dir, key_id, now, OwnerWalk::FirstAnchor);
  if (!found) return fail(std::move(found.error()));
  return found->any();
}

// Every anchor of the key, each once, sorted bytewise.
template <class Dir>
Result<std::vector<std::string>, FederationError> owner_bindings_of_at(Dir& dir, std::string_view key_id,
                                                                      Timestamp now) {
  auto found = owner_binding_anchors(dir, key_id, now, OwnerWalk::Every);
  if (!found) return fail(std::move(found.error()));
  std::set<std::string> anchors(found->granters.begin(), found->granters.end());
  if (found->direct) anchors.insert(*found->direct);
  if (found->identity) anchors.insert(*found->identity);
  return std::vector<std::string>(anchors.begin(), anchors.end());
}

// The binding path, anchor first: [K] when the key is its own anchor, [identity, K] through its
// occurrence, [smallest granter, K] through a delegation; empty when the key is not bound.
template <class Dir>
Result<std::vector<std::string>, FederationError> owner_binding_chain_at(Dir& dir, std::string_view key_id,
                                                                        Timestamp now) {
  auto found = owner_binding_anchors(dir, key_id, now, OwnerWalk::FirstStep);
  if (!found) return fail(std::move(found.error()));
  std::vector<std::string> chain;
  if (found->direct) {
    chain.push_back(*found->direct);
  } else if (found->identity) {
    chain = {*found->identity, std::string(key_id)};
  } else if (!found->granters.empty()) {
    chain = {*std::min_element(found->granters.begin(), found->granters.end()), std::string(key_id)};
  }
  return chain;
}

template <class Dir>
Result<bool, FederationError> is_owner_bound(Dir& dir, std::string_view key_id) {
  return is_owner_bound_at(dir, key_id, json::now_utc());
}

template <class Dir>
Result<std::vector<std::string>, FederationError> owner_bindings_of(Dir& dir, std::string_view key_id) {
  return owner_bindings_of_at(dir, key_id, json::now_utc());
}

template <class Dir>
Result<std::vector<std::string>, FederationError> owner_binding_chain(Dir& dir, std::string_view key_id) {
  return owner_binding_chain_at(dir, key_id, json::now_utc());
}

}  // namespace quarn::federation::rules

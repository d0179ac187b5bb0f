// Owner binding: whether a key is shown to act for a human identity of the "user" role, directly
// (its own key row), through a live occurrence binding, or through a live delegates_to granted by
// a user-role key. Fail-closed: what cannot be shown from the stored rows answers false; only a
// failing read is an error.
//
// Only live facts count: the occurrence binding as live_identity_for_occurrence resolves it, and a
// delegation that is unexpired, not retracted by its granter (a `withdraws` or `recants` about the
// key) and issued by a granter with no key revocation in effect.
#pragma once

#include <string_view>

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

template <class Dir>
Result<bool, FederationError> is_owner_bound_at(Dir& dir, std::string_view key_id, Timestamp now) {
  auto direct = is_user_role_key(dir, key_id);
  if (!direct || *direct) return direct;
  auto identity = live_identity_for_occurrence(dir, key_id, now);
  if (!identity) return fail(std::move(identity.error()));
  if (*identity) {
    auto through = is_user_role_key(dir, **identity);
    if (!through || *through) return through;
  }
  auto edges = dir.list_attestations_for(key_id);
  if (!edges) return fail(std::move(edges.error()));
  for (const auto& a : *edges) {
    if (a.attestation_type != "delegates_to" || !attestation_live(a, now)) continue;
    auto granter_user = is_user_role_key(dir, a.attesting_key_id);
    if (!granter_user) return fail(std::move(granter_user.error()));
    if (!*granter_user) continue;
    auto revoked = key_revoked_at(dir, a.attesting_key_id, now);
    if (!revoked) return fail(std::move(revoked.error()));
    if (*revoked) continue;
    auto issued = dir.list_attestations_by(a.attesting_key_id);
    if (!issued) return fail(std::move(issued.error()));
    if (retracted_delegates(*issued).contains(key_id)) continue;
    return true;
  }
  return false;
}

template <class Dir>
Result<bool, FederationError> is_owner_bound(Dir& dir, std::string_view key_id) {
  return is_owner_bound_at(dir, key_id, wall_clock_now());
}

}  // namespace quarn::federation::rules

// The identity an occurrence key acts for, as authorisation sees it. Only live bindings count: a
// binding whose valid_until has been reached, or under an occurrence revocation that has taken
// effect, no longer speaks for its identity. A key bound live to more than one identity speaks for
// none of them: which one it means cannot be told, so none is assumed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

template <class Dir>
Result<std::optional<std::string>, errors::FederationError> live_identity_for_occurrence(
    Dir& dir, std::string_view occurrence_key_id, json::Timestamp now) {
  using Answer = std::optional<std::string>;
  auto bindings = dir.list_occurrence_bindings(occurrence_key_id);
  if (!bindings) return fail(std::move(bindings.error()));
  std::set<std::string, std::less<>> identities;
  for (const auto& b : *bindings) {
    if (b.valid_until && now >= *b.valid_until) continue;
    if (identities.contains(b.identity_key_id)) continue;
    auto revocations = dir.list_identity_occurrence_revocations_for(b.identity_key_id);
    if (!revocations) return fail(std::move(revocations.error()));
    bool revoked = false;
    for (const auto& r : *revocations)
      revoked = revoked || (r.occurrence_key_id == b.occurrence_key_id && r.effective_at <= now);
    if (!revoked) identities.insert(b.identity_key_id);
  }
  if (identities.size() != 1) return Answer{};
  return Answer(*identities.begin());
}

}  // namespace quarn::federation::rules

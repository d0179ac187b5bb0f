// The moderation gate: a write that acts against content on behalf of a community (a takedown
// notice, a moderation event) is admitted only when its signer holds the named duty over the
// content, as-self or through a live delegation chain from an owner-bound duty-holder. It reads
// the federation directory and writes nothing; any doubt or directory error refuses the write.
//
// The gate stands on two directory rules, handed in bound to the directory of the backend the
// write goes to (ModerationRules): the duty-holders of a content target, and whether a signer
// holds the duty given those holders. On SQLite the directory shares the store's one connection,
// so the gate runs before the write's own statement, with no connection lock held.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "errors/node.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

struct ModerationRules {
  // The key ids that hold `duty` over the content: its resolved subjects, plus the community's
  // authority roots when `community_id` is not empty.
  std::function<Result<std::set<std::string>, errors::FederationError>(
      std::string_view content_sha256, std::string_view community_id, std::string_view duty)>
      duty_holders;
  // Admitted when the signer is a holder, or an owner-bound holder reaches it through a live
  // `duty`-scoped delegates_to chain; otherwise federation_delegated_scope_unauthorized.
  std::function<Result<void, errors::FederationError>(std::string_view signer, const std::set<std::string>& holders,
                                                      std::string_view duty, std::string_view target_label)>
      signer_holds_duty;
};

struct ModerationTarget {
  std::string_view signer;
  std::string_view content_sha256;  // may be empty
  std::string_view community_id;    // empty: no community
  std::string_view duty;            // "takedown", "moderate"
  std::string_view target_label;    // "takedown_notice", "moderation_event"
};

// Admitted, or: delegated_scope_unauthorized "signer {} holds neither the {} duty as-self over {}
// nor a live {}-scoped delegates_to chain from an owner-bound duty-holder (ZOL §11.10)"; a
// directory backend failure as backend with its message; any other directory error as internal
// "moderation duty-holder resolution unexpected federation error: {}" (resolving the holders) or
// "moderation gate unexpected federation error: {}" (checking the signer).
Result<void, errors::NodeStoreError> moderation_gate(const ModerationRules& rules, const ModerationTarget& target);

}  // namespace quarn::quarnnode

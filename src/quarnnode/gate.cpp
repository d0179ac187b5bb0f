/*
 * Decides whether a signer may act against content by running two directory rules in turn: the
 * holders found by the first are the input of the second. Failures of either are translated here
 * into store errors, so callers never handle a directory error.
 */
#include "quarnnode/gate.hpp"

#include "util/fmt.hpp"

namespace quarn::quarnnode {
namespace {

using errors::FederationError;
using errors::NodeStoreError;

bool is_backend(const FederationError& e) { return e.variant() == FederationError::Kind::Backend; }

// A backend failure keeps its message; `message` holds the directory error's own text.
NodeStoreError directory_failure(const FederationError& e, std::string_view unexpected) {
  if (is_backend(e)) return NodeStoreError::backend(e.message() ? *e.message() : e.display());
  return NodeStoreError::internal(fmt::concat(unexpected, e.display()));
}

}  // namespace

Result<void, NodeStoreError> moderation_gate(const ModerationRules& rules, const ModerationTarget& t) {
  auto holders = rules.duty_holders(t.content_sha256, t.community_id, t.duty);
  if (!holders) {
    return fail(directory_failure(holders.error(), "moderation duty-holder resolution unexpected federation error: "));
  }
  // An empty holder set is passed on as it is; refusing it is left to the rule.
  auto held = rules.signer_holds_duty(t.signer, *holders, t.duty, t.target_label);
  if (held) return {};
  // Only this rule's scope refusal becomes a denial; the same kind from duty_holders ends as
  // internal.
  if (held.error().variant() == FederationError::Kind::DelegatedScopeUnauthorized) {
    return fail(NodeStoreError::delegated_scope_unauthorized(fmt::concat(
        "signer ", t.signer, " holds neither the ", t.duty, " duty as-self over ", t.target_label, " nor a live ",
        t.duty, "-scoped delegates_to chain from an owner-bound duty-holder (ZOL \xC2\xA7" "11.10)")));
  }
  return fail(directory_failure(held.error(), "moderation gate unexpected federation error: "));
}

}  // namespace quarn::quarnnode

/*
 * Binds two moderation questions, which signers hold a duty for a piece of content and whether one
 * signer holds it, to a single federation directory. The engine variant only picks the directory
 * and then takes the same path.
 */
#include "quarnnode/moderation_rules.hpp"

#include "federation/directory/directory.hpp"
#include "federation/rules/duty_holders.hpp"

namespace quarn::quarnnode {

ModerationRules moderation_rules_over(std::shared_ptr<federation::FederationDirectory> directory) {
  using errors::FederationError;
  ModerationRules rules;
  // Captured by value, so each callable shares ownership and the directory outlives this
  // function's return.
  rules.duty_holders = [directory](std::string_view content, std::string_view community,
                                   std::string_view duty) -> Result<std::set<std::string>, FederationError> {
    return federation::rules::duty_holders_for_content(*directory, content, community, duty);
  };
  rules.signer_holds_duty = [directory](std::string_view signer, const std::set<std::string>& holders,
                                        std::string_view duty,
                                        std::string_view target) -> Result<void, FederationError> {
    return federation::rules::signer_holds_moderation_duty(*directory, signer, holders, duty, target);
  };
  return rules;
}

ModerationRules engine_moderation_rules(const engine::Engine& engine) {
  return moderation_rules_over(federation::engine_directory(engine));
}

}  // namespace quarn::quarnnode

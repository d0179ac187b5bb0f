// The moderation gate's rules bound to a federation directory: the engine's own (on SQLite over
// the backend's one connection, whose lock each directory read takes and returns), or any other.
#pragma once

#include <memory>

#include "engine/engine.hpp"
#include "federation/directory/directory.hpp"
#include "quarnnode/gate.hpp"

namespace quarn::quarnnode {

ModerationRules moderation_rules_over(std::shared_ptr<federation::FederationDirectory> directory);
ModerationRules engine_moderation_rules(const engine::Engine& engine);

}  // namespace quarn::quarnnode

// The agent public-key table: the older, Ed25519-only directory of agent verification keys, keyed
// by the id agents put in their signed traces. Registration is idempotent and never overwrites; a
// different key under a known id is reported, not raised, so a boot path that registers its key on
// every start never fails on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/backend.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation {

struct KeyRegistered {};
struct KeyAlreadyRegistered {};
struct KeyRotationCollision {
  std::string existing_key_fingerprint;  // SHA-256 hex of the stored key text
};
using PublicKeyRegistration = std::variant<KeyRegistered, KeyAlreadyRegistered, KeyRotationCollision>;

struct AgentKeyInput {
  std::string key_id;
  std::string public_key_base64;
  std::string algorithm = "Ed25519";
  std::optional<std::string> description;
  std::optional<json::Timestamp> expires_at;
  std::optional<std::string> added_by;
};

// The outcome after an insert that changed nothing: the stored text decides (compared as is).
PublicKeyRegistration registration_outcome(const std::optional<std::string>& stored, std::string_view given);

// One body per backend; the error is the store detail (the caller words it "register: backend: {}").
Result<PublicKeyRegistration, std::string> register_tovrel_public_key(const engine::BackendDispatch& backend,
                                                                      const AgentKeyInput& input);

}  // namespace quarn::federation

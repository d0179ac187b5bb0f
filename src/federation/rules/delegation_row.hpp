// One attestation as the delegation walks read it: a grant or retraction a key issued in the
// federation tier, with whether its issuer and the key it is about are under a revocation in effect
// at the walk's instant (so a walk needs one read per key it expands and no probe besides).
#pragma once

#include <optional>
#include <string>

#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::federation {

struct DelegationWalkRow {
  std::string attestation_id;
  std::string attested_key_id;
  std::string attestation_type;  // "delegates_to", "withdraws" or "recants"
  std::optional<json::Timestamp> expires_at;
  json::Value attestation_envelope;
  bool attested_key_revoked = false;
  bool attesting_key_revoked = false;
};

}  // namespace quarn::federation

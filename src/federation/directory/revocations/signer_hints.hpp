// The public keys of recent revocation signers, as a write last read them, for the revocation
// write's one-statement form (key_hints.hpp).
#pragma once

#include <optional>
#include <string>

#include "federation/directory/key_hints.hpp"

namespace quarn::federation {

struct SignerKeyHint {
  std::string ed25519_b64;
  std::optional<std::string> ml_dsa_65_b64;
};

using SignerKeyHints = KeyHints<SignerKeyHint>;

}  // namespace quarn::federation

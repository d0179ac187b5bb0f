// The attesting keys of recent federation-tier writes, as those writes read them. A write that uses
// one stores its row only in a statement that checks the stored key still matches it in every
// column the checks read (identity type, public keys, validity window) and has no revocation in
// effect, and reads and checks everything again when that statement stores nothing (key_hints.hpp).
#pragma once

#include "federation/directory/key_hints.hpp"
#include "federation/records/key_record.hpp"

namespace quarn::federation {

using AttesterKeyHints = KeyHints<KeyRecord>;

}  // namespace quarn::federation

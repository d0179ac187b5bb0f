// Admission of identity occurrences: the checks both backends run before their one insert.
#pragma once

#include "federation/directory/directory.hpp"
#include "federation/records/occurrence.hpp"

namespace quarn::federation {

// Device class in the closed set, the two encryption keys of their raw lengths (X25519 first),
// then the computed row hash in place of the supplied one.
DirResult<IdentityOccurrence> prepare_identity_occurrence(IdentityOccurrence occurrence);

}  // namespace quarn::federation

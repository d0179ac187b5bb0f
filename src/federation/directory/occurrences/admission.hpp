// Admission of identity occurrences: the checks both backends run before their one insert.
#pragma once

#include "federation/directory/directory.hpp"
#include "federation/records/occurrence.hpp"

namespace quarn::federation {

// Device class in the closed set, the two encryption keys of their raw lengths (X25519 first),
// then the computed row hash in place of the supplied one.
DirResult<IdentityOccurrence> prepare_identity_occurrence(IdentityOccurrence occurrence);

// The revocation of an occurrence as stored: U+0000 refused in the key ids, the reason and the
// witnesses, both times cut to whole microseconds, then the computed row hash in place.
DirResult<IdentityOccurrenceRevocation> prepare_identity_occurrence_revocation(IdentityOccurrenceRevocation r);

}  // namespace quarn::federation

// The reference a retraction's envelope names ("references_attestation_id"), written as the
// reference index of federation_attestations holds it. A statement that filters on this exact text
// reads the matching rows through the index instead of every retraction of an attester; SQLite
// matches an index expression only when it is written the same way.
//
// The SQLite form answers NULL for an envelope that is not JSON (such a row names no reference).
// A statement filtering on it still confirms each row by reading its envelope: the index narrows
// the rows, the envelope reader decides.
#pragma once

#define QUARN_SQLITE_ENVELOPE_REFERENCE                                                    \
  "(CASE WHEN json_valid(attestation_envelope) THEN json_extract(attestation_envelope, " \
  "'$.references_attestation_id') END)"

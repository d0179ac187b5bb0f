// A revocation's row hash written straight into its canonical bytes.
//
// revocation_row_hash writes the record's JSON text, reads it back as a value and writes that
// value's canonical bytes. For a row whose texts are plain printable ASCII (no quote, no
// backslash), the canonical bytes of those members are the texts in quotes, so the members can be
// written in their canonical (bytewise key) order at once; only the envelope goes through the
// written text and back, as it does inside the whole record. Any other row, and an envelope nested
// deep enough to come near the reader's depth limit, is hashed by revocation_row_hash itself: the
// answer, hash or error, is always the one revocation_row_hash gives.
#pragma once

#include "federation/records/revocation.hpp"

namespace quarn::federation {

RowHash revocation_row_hash_direct(const Revocation& r);

}  // namespace quarn::federation

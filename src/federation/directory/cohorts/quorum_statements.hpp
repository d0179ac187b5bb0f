// The PostgreSQL read of a membership quorum's keys.
#pragma once

#include "federation/rows/key_select.hpp"

namespace quarn::federation::cohorts {

// The quorum's key ids travel as one JSON array (its revocations are read as the batch revocation
// read reads them), so the statement text never depends on their number. They are matched as
// `= ANY` of an array made from the JSON once, so that the generic plan of the prepared statement
// looks each id up in the key index instead of hashing them against a scan of the whole table.
inline constexpr auto kPgQuorumKeys = rows::pg_key_select(
    "WHERE key_id = ANY (ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) ORDER BY key_id COLLATE \"C\"");

}  // namespace quarn::federation::cohorts

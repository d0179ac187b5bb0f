// The statements of the batch revocation read, per dialect: every revocation naming any key of a
// JSON array of key ids (one parameter, so the statement text never depends on their number),
// ordered by revoked key bytewise, then newest revocation id first. The membership quorum reads
// them in its flight too (cohorts/). On PostgreSQL the ids are matched as `= ANY` of an array made
// from the JSON once: the generic plan of a prepared statement then looks each id up in the
// revoked-key index. Written `IN (SELECT ...)`, the generic plan expected a hundred ids and hashed
// them against a scan of the whole table, so a read of a few keys cost what the table holds.
#pragma once

#include <string_view>

namespace quarn::federation::revocation_batch {

inline constexpr std::string_view kSqliteRevocationsForKeys =
    "SELECT * FROM federation_revocations WHERE revoked_key_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY revoked_key_id, revocation_id DESC";

inline constexpr std::string_view kPgRevocationsForKeys =
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id = ANY (ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) "
    "ORDER BY revoked_key_id COLLATE \"C\", revocation_id DESC";

}  // namespace quarn::federation::revocation_batch

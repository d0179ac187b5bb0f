// Audit log rows as entries: one decoder per dialect, reading the twelve entry columns by name and
// stopping at the first column that cannot be read (audit_backend "decode <column>: {}").
#pragma once

#include "audit/entry.hpp"
#include "store/postgres/client.hpp"
#include "store/sqlite/statement.hpp"

namespace quarn::audit {

// The SELECT list both decoders expect.
inline constexpr const char* kAuditEntryColumns =
    "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
    "entry_hash, recorded_at, signature";
// PostgreSQL's list: the same columns and the payload's exact text, which the decoder prefers to the
// jsonb (jsonb rewrites numbers and member order; the entry hash covers the text as submitted).
inline constexpr const char* kPgAuditEntryColumns =
    "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
    "entry_hash, recorded_at, signature, payload_text";

Result<AuditEntry, AuditError> sqlite_row_to_audit_entry(store::SqliteRow& row);
// Reads the payload from payload_text when the row has that column and it is not NULL, else from
// the jsonb payload.
Result<AuditEntry, AuditError> pg_row_to_audit_entry(const store::pg::PgRow& row);

}  // namespace quarn::audit

-- A content hash per audit row, unique where present.
ALTER TABLE quarnvorn.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;
ALTER TABLE quarnvorn.audit_log ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);

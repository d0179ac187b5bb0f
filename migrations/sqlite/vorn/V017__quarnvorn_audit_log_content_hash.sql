-- A content hash per audit row, unique where present.
ALTER TABLE quarnvorn_audit_log ADD COLUMN content_hash BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key ON quarnvorn_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;

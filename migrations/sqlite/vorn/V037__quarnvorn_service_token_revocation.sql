-- Revoked service tokens, keyed by the digest the caller computed; revoked_at is
-- "YYYY-MM-DDTHH:MM:SS.ffffffZ" text.
CREATE TABLE IF NOT EXISTS quarnvorn_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason TEXT NOT NULL
);

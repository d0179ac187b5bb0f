-- Public keys of the agents that sign traces, registered by operators.
CREATE TABLE IF NOT EXISTS tovrel_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_reason TEXT,
    added_by TEXT
);

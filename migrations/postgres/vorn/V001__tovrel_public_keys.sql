-- Public keys of the agents that sign traces, registered by operators.
CREATE SCHEMA IF NOT EXISTS quarnvorn;
CREATE TABLE IF NOT EXISTS quarnvorn.tovrel_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    revoked_reason TEXT,
    added_by TEXT
);

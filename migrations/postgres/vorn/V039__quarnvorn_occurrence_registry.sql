-- Which running occurrences of an identity are alive: a row is live while expires_at lies after
-- now. Ids compare bytewise (COLLATE "C") so the live listing orders them as SQLite does; metadata
-- is json, so its text comes back as written on both backends.
CREATE TABLE IF NOT EXISTS quarnvorn.occurrence_registry (
    occurrence_id TEXT COLLATE "C" PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    metadata JSON
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live ON quarnvorn.occurrence_registry (identity, expires_at);

COMMENT ON TABLE quarnvorn.occurrence_registry IS
    'Occurrence liveness registry, TTL-based: a row is live while expires_at > NOW(); crashed occurrences age out.';

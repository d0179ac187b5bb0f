-- Which running occurrences of an identity are alive: a row is live while expires_at lies after
-- now. Times are "YYYY-MM-DDTHH:MM:SS.ffffffZ" text, whose order is time order.
CREATE TABLE IF NOT EXISTS quarnvorn_occurrence_registry (
    occurrence_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live ON quarnvorn_occurrence_registry (identity, expires_at);

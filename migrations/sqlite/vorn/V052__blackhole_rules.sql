-- The operator's deny list, keyed by the 16-byte transport identity hash (not a federation key, so
-- no foreign key). NULL until: the rule never expires. hits is a best-effort counter outside the
-- row hash.
CREATE TABLE IF NOT EXISTS blackhole_rules (
    identity_hash BLOB NOT NULL PRIMARY KEY,
    until TEXT,
    reason TEXT,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hits INTEGER NOT NULL DEFAULT 0,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_blackhole_until ON blackhole_rules (until) WHERE until IS NOT NULL;

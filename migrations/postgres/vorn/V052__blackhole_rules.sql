-- The operator's deny list.
CREATE TABLE IF NOT EXISTS quarnvorn.blackhole_rules (
    identity_hash BYTEA NOT NULL PRIMARY KEY,
    until TIMESTAMPTZ NULL,
    reason TEXT NULL,
    added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hits BIGINT NOT NULL DEFAULT 0,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_blackhole_until ON quarnvorn.blackhole_rules (until) WHERE until IS NOT NULL;

COMMENT ON TABLE quarnvorn.blackhole_rules IS
    'Deny-list rules keyed by the 16-byte transport identity hash; no foreign key to federation_keys. NULL until means permanent; hits is a non-transactional counter outside the row hash.';

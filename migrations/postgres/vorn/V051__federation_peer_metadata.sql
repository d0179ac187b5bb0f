-- This deployment's own view of a federation peer, beside the peer's shared key row; deleting the
-- key deletes the view. The policy is hashed into the row hash, so it is kept as exact json text.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_peer_metadata (
    key_id TEXT PRIMARY KEY REFERENCES quarnvorn.federation_keys (key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL DEFAULT 'untrusted' CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes TEXT,
    policy_blob JSON,
    transport_identity TEXT,
    removed_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust ON quarnvorn.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias ON quarnvorn.federation_peer_metadata (alias) WHERE alias IS NOT NULL;

COMMENT ON TABLE quarnvorn.federation_peer_metadata IS
    'Operator-local, per-instance metadata about federation peers, kept beside federation_keys; another deployment may hold a different view of the same peer.';

-- This deployment's own view of a federation peer, beside the peer's shared key row; deleting the
-- key deletes the view.
CREATE TABLE IF NOT EXISTS federation_peer_metadata (
    key_id TEXT PRIMARY KEY REFERENCES federation_keys (key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL DEFAULT 'untrusted' CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes TEXT,
    policy_blob TEXT,
    transport_identity TEXT,
    removed_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust ON federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias ON federation_peer_metadata (alias) WHERE alias IS NOT NULL;

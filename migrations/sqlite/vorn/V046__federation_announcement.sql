-- Delivery attestations: a federation peer's signed receipt for one announcement (a contribution),
-- at most one per (announcement, peer key). Byte columns are BLOBs and their CHECKs test the storage
-- class too: length() of a TEXT value counts characters, not bytes. `received_at` is RFC 3339 text
-- in UTC with six fraction digits and "Z" (text order is time order), like every time here.
CREATE TABLE IF NOT EXISTS quarnnode_federation_delivery_attestations (
    announcement_id TEXT NOT NULL REFERENCES quarnnode_contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL
        CHECK (typeof(announcement_canonical_hash) = 'blob' AND length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TEXT NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BLOB NOT NULL
        CHECK (typeof(signature_classical) = 'blob' AND length(signature_classical) = 64),
    signature_pqc BLOB
        CHECK (signature_pqc IS NULL OR (typeof(signature_pqc) = 'blob' AND length(signature_pqc) = 3309)),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    signature_verified INTEGER NOT NULL DEFAULT 0,
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON quarnnode_federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON quarnnode_federation_delivery_attestations (received_at);

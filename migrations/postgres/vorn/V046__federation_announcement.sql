-- Delivery attestations: a federation peer's signed receipt for one announcement (a contribution),
-- at most one per (announcement, peer key). The byte columns hold exactly the decoded lengths.
CREATE TABLE IF NOT EXISTS quarnnode.federation_delivery_attestations (
    announcement_id UUID NOT NULL REFERENCES quarnnode.contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON quarnnode.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON quarnnode.federation_delivery_attestations (received_at);

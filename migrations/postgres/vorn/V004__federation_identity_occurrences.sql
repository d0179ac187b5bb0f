-- Bindings of an occurrence key (a device, agent or service) to the identity it speaks for. Rows
-- are never changed: a binding ends through a row of federation_identity_occurrence_revocations.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    device_class TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    pubkey_x25519_base64 TEXT,
    pubkey_ml_kem_768_base64 TEXT,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON quarnvorn.federation_identity_occurrences (identity_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON quarnvorn.federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON quarnvorn.federation_identity_occurrences (occurrence_key_id);

-- The federation key directory. A row is written once; scrub_key_id names the key that vouched for
-- it, which may be the row itself, so the self-reference is checked at commit.
--
-- JSON that is later hashed, signed or verified is kept as json, not jsonb: jsonb rewrites number
-- texts, and a row hash or a signature over the envelope would no longer verify after reading it
-- back.
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    registration_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL
        REFERENCES quarnvorn.federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    consent_role TEXT NOT NULL DEFAULT 'unregistered',
    roles TEXT[],
    attestation_evidence JSON,
    CONSTRAINT federation_keys_tovrel_holder_evidence
        CHECK (identity_type <> 'tovrel_holder' OR attestation_evidence IS NOT NULL)
);

CREATE INDEX IF NOT EXISTS federation_keys_identity ON quarnvorn.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON quarnvorn.federation_keys (scrub_key_id);

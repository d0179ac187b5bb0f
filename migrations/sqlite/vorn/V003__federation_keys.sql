-- The federation key directory. A row is written once; scrub_key_id names the key that vouched for
-- it, which may be the row itself, so the self-reference is checked at commit.
CREATE TABLE IF NOT EXISTS federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_until TEXT,
    registration_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED,
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    consent_role TEXT NOT NULL DEFAULT 'unregistered',
    -- The trust columns belong to the trust hierarchy (V020); they are declared here because SQLite
    -- cannot add a column whose default is CURRENT_TIMESTAMP to an existing table.
    trust_type TEXT NOT NULL DEFAULT 'temporary',
    trust_relationship TEXT NOT NULL DEFAULT 'direct',
    trust_domains TEXT,
    trusted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    trusted_by TEXT,
    expires_at TEXT,
    roles TEXT,
    attestation_evidence TEXT
);

CREATE INDEX IF NOT EXISTS federation_keys_identity ON federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON federation_keys (scrub_key_id);

-- A tovrel holder's key is admitted only with its device evidence; SQLite cannot add a table
-- CHECK later, so triggers carry the rule.
CREATE TRIGGER IF NOT EXISTS federation_keys_tovrel_holder_evidence_ins
BEFORE INSERT ON federation_keys
WHEN NEW.identity_type = 'tovrel_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys: identity_type tovrel_holder requires attestation_evidence');
END;

CREATE TRIGGER IF NOT EXISTS federation_keys_tovrel_holder_evidence_upd
BEFORE UPDATE OF identity_type, attestation_evidence ON federation_keys
WHEN NEW.identity_type = 'tovrel_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys: identity_type tovrel_holder requires attestation_evidence');
END;

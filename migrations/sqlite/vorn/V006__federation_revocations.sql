-- Revocations of federation keys. A row is hybrid-pending while pqc_completed_at is NULL.
CREATE TABLE IF NOT EXISTS federation_revocations (
    revocation_id TEXT PRIMARY KEY,
    revoked_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    revoking_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    reason TEXT,
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    revocation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    observed_region TEXT NOT NULL DEFAULT 'us' CHECK (observed_region IN ('us', 'eu', 'apac')),
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON federation_revocations (revoked_key_id, effective_at DESC);
CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region <> 'us';

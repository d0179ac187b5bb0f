-- Removals of an occurrence from its identity; one per binding, effective from effective_at.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON quarnvorn.federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON quarnvorn.federation_identity_occurrence_revocations (occurrence_key_id);

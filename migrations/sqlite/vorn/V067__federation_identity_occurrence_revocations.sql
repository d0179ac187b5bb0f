-- Removals of an occurrence from its identity; one per binding, effective from effective_at.
CREATE TABLE IF NOT EXISTS federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON federation_identity_occurrence_revocations (occurrence_key_id);

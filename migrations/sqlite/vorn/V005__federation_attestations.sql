-- Signed statements of one federation key about another key, a set of subject keys or content.
-- Local-tier rows are unsigned until promotion; a federation-tier row must carry its signature.
CREATE TABLE IF NOT EXISTS federation_attestations (
    attestation_id TEXT PRIMARY KEY,
    attesting_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    attested_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    attestation_type TEXT NOT NULL,
    weight REAL,
    asserted_at TEXT NOT NULL,
    expires_at TEXT,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    subject_key_ids TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array'),
    withdraws_admission_rule INTEGER
        CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4),
    cohort_scope TEXT NOT NULL DEFAULT 'federation'
        CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')),
    tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    promoted_at TEXT
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON federation_attestations (attesting_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON federation_attestations (scrub_key_id, cohort_scope);
CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON federation_attestations (tier) WHERE tier = 'local';

CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: a federation-tier row requires scrub_signature_classical');
END;

CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: a federation-tier row requires scrub_signature_classical');
END;

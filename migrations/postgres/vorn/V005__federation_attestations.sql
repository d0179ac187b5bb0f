-- Signed statements of one federation key about another key, a set of subject keys or content.
-- Local-tier rows are unsigned until promotion; a federation-tier row must carry its signature.
--
-- The envelope is json (exact text: its canonical form is hashed into original_content_hash and
-- signed). weight is float8 so the double a writer hashed is the double read back; numeric would
-- round it to 15 significant digits.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_attestations (
    attestation_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    attesting_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    attested_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    attestation_type TEXT NOT NULL,
    weight DOUBLE PRECISION,
    asserted_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ,
    attestation_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    subject_key_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    withdraws_admission_rule SMALLINT,
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    tier TEXT NOT NULL DEFAULT 'federation',
    promoted_at TIMESTAMPTZ,
    CONSTRAINT federation_attestations_subject_key_ids_is_array
        CHECK (jsonb_typeof(subject_key_ids) = 'array'),
    CONSTRAINT federation_attestations_withdraws_admission_rule_range
        CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4),
    CONSTRAINT federation_attestations_cohort_scope_closed_set
        CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')),
    CONSTRAINT federation_attestations_tier_check CHECK (tier IN ('local', 'federation')),
    CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '')
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON quarnvorn.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON quarnvorn.federation_attestations (attesting_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON quarnvorn.federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON quarnvorn.federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON quarnvorn.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON quarnvorn.federation_attestations (scrub_key_id, cohort_scope);
CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON quarnvorn.federation_attestations (tier) WHERE tier = 'local';
CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON quarnvorn.federation_attestations USING GIN (subject_key_ids);

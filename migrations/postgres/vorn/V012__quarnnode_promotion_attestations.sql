-- Promotion attestations: a signed decision that rows of one record class are canonical. Storing
-- one flips `is_canonical` on its targets in the same transaction. `target_ids` holds the targets
-- as signed (a repeated id kept); `aggregate_evidence_text` is the evidence exactly as signed (jsonb
-- would rewrite its numbers). The GIN index answers which attestations name a given row.
CREATE TABLE IF NOT EXISTS quarnnode.promotion_attestations (
    attestation_id UUID PRIMARY KEY,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('contribution', 'vote', 'moderation_event',
        'slashing_attestation', 'reconsideration_attestation')),
    target_ids UUID[] NOT NULL,
    attested_by TEXT NOT NULL,
    aggregate_evidence JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    dizoziz_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    aggregate_evidence_text TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON quarnnode.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON quarnnode.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON quarnnode.promotion_attestations (attested_at);
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin ON quarnnode.promotion_attestations
    USING GIN (target_ids);

-- Promotion attestations: a signed decision that rows of one record class are canonical. Storing
-- one flips `is_canonical` on its targets in the same transaction. `target_ids` is a compact JSON
-- array of the targets' lower-case hyphenated ids, in the order signed.
CREATE TABLE IF NOT EXISTS quarnnode_promotion_attestations (
    attestation_id TEXT PRIMARY KEY,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('contribution', 'vote', 'moderation_event',
        'slashing_attestation', 'reconsideration_attestation')),
    target_ids TEXT NOT NULL,
    attested_by TEXT NOT NULL,
    aggregate_evidence TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    dizoziz_row_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'subsec'))
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON quarnnode_promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON quarnnode_promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON quarnnode_promotion_attestations (attested_at);

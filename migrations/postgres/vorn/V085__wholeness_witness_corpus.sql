-- The last witnesses each peer published about its own log, kept to notice a peer that signs two
-- roots for one epoch. Every row passed the admission gate before it was written; rows are never
-- updated.
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id BIGINT NOT NULL,
    observed_at_unix_ms BIGINT NOT NULL,
    claim_namespaces JSONB NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count BIGINT NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON quarnvorn.wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);

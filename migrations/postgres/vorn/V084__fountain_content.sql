-- Fountain-coded content: one signed manifest per (content_id, corpus_kind), kept for ever, and the
-- coded symbols of a content id, which eviction thins. Symbols carry no corpus kind: every manifest
-- of a content id sees the same symbol rows. The JSON columns are `json`, which keeps the producer's
-- exact text (the envelope is covered by its signature).
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source BIGINT NOT NULL,
    k_repair BIGINT NOT NULL,
    symbol_size BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols BIGINT NOT NULL,
    symbol_hashes JSON NOT NULL,
    envelope JSON NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (content_id, corpus_kind)
);

-- A publisher's holdings, newest first.
CREATE INDEX IF NOT EXISTS content_manifest_publisher
    ON quarnvorn.content_manifest (pqc_key_id, admitted_at DESC);

CREATE TABLE IF NOT EXISTS quarnvorn.content_symbols (
    content_id TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON quarnvorn.content_symbols (content_id, retention_priority);

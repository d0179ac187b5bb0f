-- Fountain-coded content: one signed manifest per (content_id, corpus_kind), kept for ever, and the
-- coded symbols of a content id, which eviction thins. Symbols carry no corpus kind: every manifest
-- of a content id sees the same symbol rows.
CREATE TABLE IF NOT EXISTS content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source INTEGER NOT NULL,
    k_repair INTEGER NOT NULL,
    symbol_size INTEGER NOT NULL,
    original_content_length INTEGER NOT NULL,
    min_viable_symbols INTEGER NOT NULL,
    symbol_hashes TEXT NOT NULL,
    envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

-- A publisher's holdings, newest first.
CREATE INDEX IF NOT EXISTS content_manifest_publisher ON content_manifest (pqc_key_id, admitted_at DESC);

CREATE TABLE IF NOT EXISTS content_symbols (
    content_id TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON content_symbols (content_id, retention_priority);

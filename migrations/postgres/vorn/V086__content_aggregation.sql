-- One row per composite (a content unit folding many): how it was folded. Written once by the
-- composite's admission; never updated or deleted.
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.content_aggregation (
    aggregate_content_id TEXT NOT NULL PRIMARY KEY,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level BIGINT NOT NULL,
    fan_in BIGINT NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BYTEA NOT NULL,
    aggregated_at_unix_ms BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON quarnvorn.content_aggregation (aggregation_level, aggregated_at_unix_ms);

-- One row per composite (a content unit folding many): how it was folded. Written once by the
-- composite's admission; never updated or deleted.
CREATE TABLE IF NOT EXISTS content_aggregation (
    aggregate_content_id TEXT NOT NULL PRIMARY KEY,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level INTEGER NOT NULL,
    fan_in INTEGER NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BLOB NOT NULL,
    aggregated_at_unix_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON content_aggregation (aggregation_level, aggregated_at_unix_ms);

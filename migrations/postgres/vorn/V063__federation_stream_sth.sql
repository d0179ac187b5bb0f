-- Signed tree heads a stream's producer published, each over the stream's stored chunks.
-- timestamptz keeps microseconds; signed_at_sub_micro_nanos keeps the nanoseconds below them
-- (0-999, NULL for none) so a producer-signed time reads back exactly and its signature verifies.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    root_hash BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at TIMESTAMPTZ NOT NULL,
    signed_at_sub_micro_nanos INTEGER NULL
        CHECK (signed_at_sub_micro_nanos IS NULL OR signed_at_sub_micro_nanos BETWEEN 0 AND 999),
    producer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON quarnvorn.federation_stream_sth (stream_id, tree_size DESC);

COMMENT ON TABLE quarnvorn.federation_stream_sth IS
    'Signed tree heads of streams, stored after their roots were recomputed from the stored chunks.';
COMMENT ON COLUMN quarnvorn.federation_stream_sth.signed_at_sub_micro_nanos IS
    'Nanoseconds of the signed time below the microsecond that timestamptz keeps.';

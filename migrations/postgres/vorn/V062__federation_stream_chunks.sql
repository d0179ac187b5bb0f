-- The chunk index of live streams: position seq of stream stream_id is the inline blob chunk_sha.
-- A position is taken once; sealing sets sealed_at on every row of the stream.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    chunk_sha BYTEA NOT NULL CHECK (octet_length(chunk_sha) = 32),
    epoch BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    sealed_at TIMESTAMPTZ NULL,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON quarnvorn.federation_stream_chunks (stream_id, epoch);

COMMENT ON TABLE quarnvorn.federation_stream_chunks IS
    'Chunk index of live streams; each row names an inline federation_blobs row by chunk_sha.';
COMMENT ON COLUMN quarnvorn.federation_stream_chunks.seq IS
    'Position of the chunk in its stream; taken once, never reused.';
COMMENT ON COLUMN quarnvorn.federation_stream_chunks.epoch IS
    'Key-rotation epoch given by the producer; bounds the number of chunks appended per epoch.';

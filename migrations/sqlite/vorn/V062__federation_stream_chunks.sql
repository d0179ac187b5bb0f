-- The chunk index of live streams: position seq of stream stream_id is the inline blob chunk_sha.
-- A position is taken once; sealing sets sealed_at on every row of the stream.
CREATE TABLE IF NOT EXISTS federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    chunk_sha BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'subsec')),
    sealed_at TEXT NULL,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch ON federation_stream_chunks (stream_id, epoch);

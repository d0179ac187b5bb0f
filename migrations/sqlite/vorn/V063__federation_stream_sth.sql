-- Signed tree heads a stream's producer published, each over the stream's stored chunks. signed_at
-- keeps the producer's signed time exactly as signed (nanoseconds), so the signature verifies on
-- read-back.
CREATE TABLE IF NOT EXISTS federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size INTEGER NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 0,
    root_hash BLOB NOT NULL CHECK (length(root_hash) = 32),
    signed_at TEXT NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size ON federation_stream_sth (stream_id, tree_size DESC);

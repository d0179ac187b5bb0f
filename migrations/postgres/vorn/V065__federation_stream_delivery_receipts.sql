-- Subscribers' signed receipts for stream chunks, each naming a published root.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_stream_delivery_receipts (
    stream_id TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    k BIGINT NOT NULL,
    chunk_root BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob BYTEA NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON quarnvorn.federation_stream_delivery_receipts (stream_id, k);

COMMENT ON TABLE quarnvorn.federation_stream_delivery_receipts IS
    'Signed delivery receipts of stream subscribers.';
COMMENT ON COLUMN quarnvorn.federation_stream_delivery_receipts.k IS 'Index of the acknowledged chunk.';
COMMENT ON COLUMN quarnvorn.federation_stream_delivery_receipts.chunk_root IS
    'Root of a signed tree head the receipt names.';
COMMENT ON COLUMN quarnvorn.federation_stream_delivery_receipts.signature_blob IS
    'The subscriber''s hybrid signature as JSON text.';

-- The durable outbound delivery queue: one row per envelope for one destination peer, with its
-- delivery state, retry budget, lifetime and, where asked for, the receiver's acknowledgement.
CREATE TABLE IF NOT EXISTS quarnvorn.edge_outbound_queue (
    queue_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    sender_key_id TEXT NOT NULL,
    destination_key_id TEXT NOT NULL,
    message_type TEXT NOT NULL,
    edge_schema_version TEXT NOT NULL,
    envelope_bytes BYTEA NOT NULL,
    body_sha256 BYTEA NOT NULL,
    body_size_bytes INTEGER NOT NULL,
    status TEXT NOT NULL,
    enqueued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    next_attempt_after TIMESTAMPTZ NOT NULL,
    last_attempt_at TIMESTAMPTZ,
    transport_delivered_at TIMESTAMPTZ,
    delivered_at TIMESTAMPTZ,
    abandoned_at TIMESTAMPTZ,
    abandoned_reason TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL,
    ttl_seconds BIGINT NOT NULL,
    last_error_class TEXT,
    last_error_detail TEXT,
    last_transport TEXT,
    requires_ack BOOLEAN NOT NULL,
    ack_timeout_seconds BIGINT,
    ack_envelope_bytes BYTEA,
    ack_received_at TIMESTAMPTZ,
    claimed_until TIMESTAMPTZ,
    claimed_by TEXT,
    CONSTRAINT sender_key_must_exist FOREIGN KEY (sender_key_id) REFERENCES quarnvorn.federation_keys (key_id),
    CONSTRAINT destination_key_must_exist
        FOREIGN KEY (destination_key_id) REFERENCES quarnvorn.federation_keys (key_id),
    CONSTRAINT status_must_be_known
        CHECK (status IN ('pending', 'sending', 'awaiting_ack', 'delivered', 'abandoned')),
    CONSTRAINT abandoned_reason_must_be_known
        CHECK (abandoned_reason IS NULL OR abandoned_reason IN ('max_attempts', 'ttl_expired', 'operator_cancel')),
    CONSTRAINT body_size_bounded CHECK (body_size_bytes BETWEEN 1 AND 8388608),
    CONSTRAINT body_sha256_correct_length CHECK (octet_length(body_sha256) = 32),
    CONSTRAINT max_attempts_positive CHECK (max_attempts > 0),
    CONSTRAINT ttl_seconds_positive CHECK (ttl_seconds > 0),
    CONSTRAINT ack_timeout_required_when_requires_ack
        CHECK ((NOT requires_ack) OR (ack_timeout_seconds IS NOT NULL AND ack_timeout_seconds > 0)),
    CONSTRAINT delivered_implies_delivered_at CHECK ((status = 'delivered') = (delivered_at IS NOT NULL)),
    CONSTRAINT abandoned_implies_abandoned_at
        CHECK ((status = 'abandoned') = (abandoned_at IS NOT NULL AND abandoned_reason IS NOT NULL)),
    CONSTRAINT ack_envelope_implies_ack_received
        CHECK ((ack_envelope_bytes IS NOT NULL) = (ack_received_at IS NOT NULL)),
    CONSTRAINT ack_received_implies_requires_ack CHECK (ack_received_at IS NULL OR requires_ack = TRUE)
);

CREATE INDEX IF NOT EXISTS edge_outbound_queue_pending_dispatch
    ON quarnvorn.edge_outbound_queue (next_attempt_after) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS edge_outbound_queue_awaiting_ack_sweep
    ON quarnvorn.edge_outbound_queue (transport_delivered_at) WHERE status = 'awaiting_ack';
CREATE INDEX IF NOT EXISTS edge_outbound_queue_body_sha256_awaiting
    ON quarnvorn.edge_outbound_queue (body_sha256) WHERE status = 'awaiting_ack';
CREATE INDEX IF NOT EXISTS edge_outbound_queue_destination
    ON quarnvorn.edge_outbound_queue (destination_key_id, status);
CREATE INDEX IF NOT EXISTS edge_outbound_queue_status_enqueued
    ON quarnvorn.edge_outbound_queue (status, enqueued_at);
CREATE INDEX IF NOT EXISTS edge_outbound_queue_claimed_until_sweep
    ON quarnvorn.edge_outbound_queue (claimed_until) WHERE status = 'sending';

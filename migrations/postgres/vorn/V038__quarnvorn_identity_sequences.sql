-- Durable counters, one per (identity, stream): next_value is the last value issued.
CREATE TABLE IF NOT EXISTS quarnvorn.identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (identity, stream)
);

COMMENT ON TABLE quarnvorn.identity_sequences IS
    'Monotonic counters per identity and stream. next_value holds the LAST value issued; the issuing upsert bumps it and returns it.';

-- Durable counters, one per (identity, stream): next_value is the last value issued.
CREATE TABLE IF NOT EXISTS quarnvorn_identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);

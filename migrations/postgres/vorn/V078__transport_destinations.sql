-- Addresses at which an identity occurrence can be reached, one row per transport and address.
-- The key reference has no delete action: a key cannot go while a destination names it.
CREATE TABLE IF NOT EXISTS quarnvorn.transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON quarnvorn.transport_destinations (occurrence_key_id);

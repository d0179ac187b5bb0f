-- The node's content-at-rest master key: one row, never updated. New rows keep the key out of the
-- database (master_key_b64 NULL, descriptor naming the secure blob that holds it); a row written
-- by an older release may still carry the key in master_key_b64 and is read as it is.
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.federation_content_master (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT NULL,
    descriptor TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

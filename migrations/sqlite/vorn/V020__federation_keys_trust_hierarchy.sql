-- The key-trust model: one trust statement per key row. The columns themselves are declared with
-- the table (V003).
CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON federation_keys (expires_at);

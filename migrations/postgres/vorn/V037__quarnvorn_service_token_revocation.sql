-- Revoked service tokens, keyed by the digest the caller computed (compared bytewise, as on SQLite).
CREATE TABLE IF NOT EXISTS quarnvorn.revoked_service_tokens (
    token_hash TEXT COLLATE "C" PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason TEXT NOT NULL
);

COMMENT ON TABLE quarnvorn.revoked_service_tokens IS
    'Revoked service tokens by digest: the first revocation of a digest is kept; later ones change nothing.';

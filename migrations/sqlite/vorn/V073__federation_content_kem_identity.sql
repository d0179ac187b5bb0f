-- The node's content-encryption identity (X25519 beside ML-KEM-768): one row, minted once and never
-- changed, since peers wrap content keys to these public keys. The private halves are sealed under
-- the content master (nonce || AES-256-GCM ciphertext || tag, Base64).
CREATE TABLE IF NOT EXISTS federation_content_kem_identity (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

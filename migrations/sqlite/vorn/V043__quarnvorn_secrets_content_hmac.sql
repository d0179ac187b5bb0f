-- Detected secrets are deduplicated by a keyed digest of their plaintext (any number of NULLs for
-- secrets stored by hand), and at most one master key is active at any time.
ALTER TABLE quarnvorn_secrets_secrets ADD COLUMN content_hmac BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key ON quarnvorn_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active ON quarnvorn_secrets_master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

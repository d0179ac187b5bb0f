-- Detected secrets are deduplicated by a keyed digest of their plaintext (any number of NULLs for
-- secrets stored by hand), and at most one master key is active at any time.
ALTER TABLE quarnvorn_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;
ALTER TABLE quarnvorn_secrets.secrets ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active ON quarnvorn_secrets.master_key_meta ((TRUE))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

-- The key-trust model: one trust statement per key row. The two table rules are added NOT VALID:
-- rows written before them are not rechecked, new and updated rows are.
ALTER TABLE quarnvorn.federation_keys
    ADD COLUMN IF NOT EXISTS trust_type TEXT NOT NULL DEFAULT 'temporary'
        CHECK (trust_type IN ('temporary', 'partnered', 'anonymous')),
    ADD COLUMN IF NOT EXISTS trust_relationship TEXT NOT NULL DEFAULT 'direct'
        CHECK (trust_relationship IN ('direct', 'registry')),
    ADD COLUMN IF NOT EXISTS trust_domains TEXT[],
    ADD COLUMN IF NOT EXISTS trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS trusted_by TEXT,
    ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON quarnvorn.federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON quarnvorn.federation_keys (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_trust_domains_gin
    ON quarnvorn.federation_keys USING GIN (trust_domains) WHERE trust_relationship = 'registry';

ALTER TABLE quarnvorn.federation_keys
    ADD CONSTRAINT federation_keys_no_self_trust
        CHECK (trusted_by IS NULL OR trusted_by <> key_id) NOT VALID;
ALTER TABLE quarnvorn.federation_keys
    ADD CONSTRAINT federation_keys_registry_requires_domains
        CHECK (trust_relationship <> 'registry'
               OR (trust_domains IS NOT NULL AND array_length(trust_domains, 1) > 0)) NOT VALID;

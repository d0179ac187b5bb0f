-- One grant per position of a tenant's audit chain: replaying the projection cannot duplicate it.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);

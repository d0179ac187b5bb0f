-- Indexes in the order of the paged listings, so that a page reads about one page of rows in
-- order instead of sorting every matching row.

-- The key listing: newest first by (valid_from, key_id bytewise).
CREATE INDEX IF NOT EXISTS idx_federation_keys_listing_order
    ON quarnvorn.federation_keys (valid_from DESC, key_id COLLATE "C" DESC);

-- The audit-entry listing: one tenant, newest first by (recorded_at, entry_id).
CREATE INDEX IF NOT EXISTS idx_audit_log_listing_order
    ON quarnvorn.audit_log (tenant_id, recorded_at DESC, entry_id DESC);

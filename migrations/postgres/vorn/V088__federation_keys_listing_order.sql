-- The key listing pages newest first by (valid_from, key_id, bytewise): an index in that order lets
-- a page read its rows in order instead of sorting the whole table.
CREATE INDEX IF NOT EXISTS idx_federation_keys_listing_order
    ON quarnvorn.federation_keys (valid_from DESC, key_id COLLATE "C" DESC);

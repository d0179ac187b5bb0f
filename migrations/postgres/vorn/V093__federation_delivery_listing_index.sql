-- An announcement's delivery attestations are listed newest `received_at` first, equal instants by
-- `peer_key_id` ascending in bytewise order (COLLATE "C"). With the announcement and both sort keys
-- in one index in that order, the listing reads its rows in order instead of sorting them.
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_listing
    ON quarnnode.federation_delivery_attestations (announcement_id, received_at DESC, peer_key_id COLLATE "C");

-- Every read of a blob counts: the eviction sweep evicts the least recently and least often read
-- first. Rows that predate the counters start from their first sighting.
ALTER TABLE quarnvorn.federation_blobs ADD COLUMN IF NOT EXISTS last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
ALTER TABLE quarnvorn.federation_blobs ADD COLUMN IF NOT EXISTS access_count BIGINT NOT NULL DEFAULT 0;
UPDATE quarnvorn.federation_blobs SET last_accessed_at = first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON quarnvorn.federation_blobs (last_accessed_at ASC, access_count ASC);

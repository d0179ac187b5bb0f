-- Every read of a blob counts: the eviction sweep evicts the least recently and least often read
-- first. Rows that predate the counters start from their first sighting.
ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;
UPDATE federation_blobs SET last_accessed_at = first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);

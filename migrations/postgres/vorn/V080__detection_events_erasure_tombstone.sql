-- The trace erasure keeps a detection row as a tombstone: its trace linkage (trace_id, body_sha256,
-- canonical_bytes) is cleared and erased_at records when. Listings leave tombstones out.
ALTER TABLE quarnvorn_derived.detection_events ALTER COLUMN trace_id DROP NOT NULL;
ALTER TABLE quarnvorn_derived.detection_events ALTER COLUMN body_sha256 DROP NOT NULL;
ALTER TABLE quarnvorn_derived.detection_events ALTER COLUMN canonical_bytes DROP NOT NULL;
ALTER TABLE quarnvorn_derived.detection_events ADD COLUMN IF NOT EXISTS erased_at TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON quarnvorn_derived.detection_events (erased_at) WHERE erased_at IS NOT NULL;

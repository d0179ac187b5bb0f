-- The key lookups of the incidents (the fold probe of a new report, the correlation lookup of a
-- key) read the GIN index of correlation_keys. With its fast update on, every new incident's keys
-- wait in the index's pending list, which each lookup reads whole until a vacuum merges it: a
-- lookup then costs what the recent inserts cost, not what its matches cost. Written into the
-- index directly, each insert pays for its own few keys and a lookup reads only its matches.
ALTER INDEX quarnvorn.incident_correlation_gin SET (fastupdate = off);
-- The entries already waiting.
SELECT gin_clean_pending_list('quarnvorn.incident_correlation_gin'::regclass);

-- Results of the pipelines that run after ingest, kept on every event row of a trace: the
-- extracted features, the content classifications and the pipelines' own bookkeeping. NULL: the
-- pipeline has not recorded anything for the row.
ALTER TABLE quarnvorn.trace_events ADD COLUMN IF NOT EXISTS extracted_features JSONB;
ALTER TABLE quarnvorn.trace_events ADD COLUMN IF NOT EXISTS classifications JSONB;
ALTER TABLE quarnvorn.trace_events ADD COLUMN IF NOT EXISTS pipeline_metadata JSONB;

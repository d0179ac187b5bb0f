-- Results of the pipelines that run after ingest, kept on every event row of a trace as JSON text:
-- the extracted features, the content classifications and the pipelines' own bookkeeping. NULL:
-- the pipeline has not recorded anything for the row.
ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;

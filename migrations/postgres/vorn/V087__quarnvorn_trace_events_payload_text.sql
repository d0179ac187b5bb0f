-- A trace component's payload exactly as ingest wrote it. jsonb re-renders numbers (1e-07 reads back
-- as 0.0000001, 1E3 as 1000), so the row keeps the text beside it and reads return that text; the
-- jsonb stays for the summary aggregates and filters. Rows stored before this column fall back to
-- the jsonb.
ALTER TABLE quarnvorn.trace_events ADD COLUMN IF NOT EXISTS payload_text TEXT;

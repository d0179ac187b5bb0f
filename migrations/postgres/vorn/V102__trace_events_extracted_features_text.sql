-- The extracted features record exactly as it was written. jsonb re-renders numbers (1E2 inside
-- component_blobs reads back as 100), so the row keeps the text beside it and the features reads
-- return that text; the jsonb stays for queries. Rows stored before this column fall back to the
-- jsonb.
ALTER TABLE quarnvorn.trace_events ADD COLUMN IF NOT EXISTS extracted_features_text TEXT;

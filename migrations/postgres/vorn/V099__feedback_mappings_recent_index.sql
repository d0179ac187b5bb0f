-- The unfiltered feedback listing in its order (newest created_at, then feedback_id), so a page
-- reads only its own rows however many mappings are stored.
CREATE INDEX IF NOT EXISTS feedback_mappings_recent
    ON quarnvorn.feedback_mappings (created_at DESC, feedback_id DESC);

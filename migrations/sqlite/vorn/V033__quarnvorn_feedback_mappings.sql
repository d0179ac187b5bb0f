-- Feedback mappings: each ties a feedback message to the thought it concerns, written once.
-- created_at is RFC 3339 text in UTC with six fraction digits, so text order is time order; a
-- present target_thought_id is a foreign key, checked at each statement. The partial indexes end
-- in the listings' order (created_at, then feedback_id), so a page reads only its own rows.
CREATE TABLE IF NOT EXISTS quarnvorn_feedback_mappings (
    feedback_id TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),
    FOREIGN KEY (target_thought_id) REFERENCES quarnvorn_thoughts (thought_id)
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON quarnvorn_feedback_mappings (target_thought_id, created_at DESC, feedback_id DESC)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON quarnvorn_feedback_mappings (source_message_id, created_at DESC, feedback_id DESC)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON quarnvorn_feedback_mappings (feedback_type, created_at DESC, feedback_id DESC)
    WHERE feedback_type IS NOT NULL;

-- Feedback mappings: each ties a feedback message to the thought it concerns, written once. Ids
-- compare bytewise (COLLATE "C") as on SQLite; a present target_thought_id is a foreign key,
-- checked at commit. The partial indexes end in the listings' order (created_at, then
-- feedback_id), so a page reads only its own rows.
CREATE TABLE IF NOT EXISTS quarnvorn.feedback_mappings (
    feedback_id TEXT COLLATE "C" PRIMARY KEY,
    source_message_id TEXT COLLATE "C",
    target_thought_id TEXT COLLATE "C",
    feedback_type TEXT COLLATE "C",
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES quarnvorn.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON quarnvorn.feedback_mappings (target_thought_id, created_at DESC, feedback_id DESC)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON quarnvorn.feedback_mappings (source_message_id, created_at DESC, feedback_id DESC)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON quarnvorn.feedback_mappings (feedback_type, created_at DESC, feedback_id DESC)
    WHERE feedback_type IS NOT NULL;

COMMENT ON TABLE quarnvorn.feedback_mappings IS
    'Feedback messages mapped to the thoughts they concern, written once.';

-- Agent thoughts: steps of reasoning under a source task, forming a tree through parent_thought_id.
CREATE TABLE IF NOT EXISTS quarnvorn_thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    round_number INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content TEXT NOT NULL,
    context_json TEXT,
    thought_depth INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json TEXT,
    parent_thought_id TEXT,
    final_action_json TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (source_task_id) REFERENCES quarnvorn_tasks (task_id),
    FOREIGN KEY (parent_thought_id) REFERENCES quarnvorn_thoughts (thought_id)
);

CREATE INDEX IF NOT EXISTS thoughts_task_recency ON quarnvorn_thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence ON quarnvorn_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent ON quarnvorn_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;

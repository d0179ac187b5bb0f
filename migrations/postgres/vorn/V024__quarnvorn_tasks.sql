-- Agent tasks. Task ids compare bytewise (COLLATE "C"), so listings and their keyset cursors order
-- them as SQLite does.
CREATE TABLE IF NOT EXISTS quarnvorn.tasks (
    task_id TEXT COLLATE "C" PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    parent_task_id TEXT COLLATE "C",
    context_json JSONB,
    outcome_json JSONB,
    retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by TEXT,
    signature TEXT,
    signed_at TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json JSONB,
    CONSTRAINT tasks_parent_fk FOREIGN KEY (parent_task_id) REFERENCES quarnvorn.tasks (task_id)
        DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS tasks_status_occurrence ON quarnvorn.tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel ON quarnvorn.tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent ON quarnvorn.tasks (parent_task_id) WHERE parent_task_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS tasks_recency ON quarnvorn.tasks (updated_at DESC, task_id DESC);

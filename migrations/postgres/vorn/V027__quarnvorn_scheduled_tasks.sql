-- Tasks an agent occurrence sets itself for later. Statuses are stored upper-case; the origin
-- thought is checked when the writing transaction commits, so a thought and a task that comes from
-- it may be written in either order. Ids compare bytewise (COLLATE "C"), as on SQLite.
CREATE TABLE IF NOT EXISTS quarnvorn.scheduled_tasks (
    id TEXT COLLATE "C" PRIMARY KEY,
    name TEXT NOT NULL,
    goal_description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until TIMESTAMPTZ,
    schedule_cron TEXT,
    trigger_prompt TEXT NOT NULL,
    origin_thought_id TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    last_triggered_at TIMESTAMPTZ,
    next_trigger_at TIMESTAMPTZ,
    deferral_count INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history JSON,
    created_by_agent TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES quarnvorn.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS scheduled_tasks_due ON quarnvorn.scheduled_tasks (agent_occurrence_id, next_trigger_at, id)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX IF NOT EXISTS scheduled_tasks_status_occurrence
    ON quarnvorn.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS scheduled_tasks_origin ON quarnvorn.scheduled_tasks (origin_thought_id);

COMMENT ON TABLE quarnvorn.scheduled_tasks IS
    'Scheduled tasks of agent occurrences. status is one of PENDING, ACTIVE, COMPLETE, FAILED (upper case); origin_thought_id references quarnvorn.thoughts, checked at commit (DEFERRABLE INITIALLY DEFERRED).';

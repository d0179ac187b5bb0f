-- Deferral reports: the write-once record of a decision an agent deferred, tied to the task and
-- thought in which it arose; active while resolved_at is NULL. Ids compare bytewise (COLLATE "C")
-- as on SQLite; the package is json, which keeps the exact text it was given.
CREATE TABLE IF NOT EXISTS quarnvorn.deferral_reports (
    message_id TEXT COLLATE "C" PRIMARY KEY,
    task_id TEXT COLLATE "C" NOT NULL,
    thought_id TEXT COLLATE "C" NOT NULL,
    package JSON,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id) REFERENCES quarnvorn.tasks (task_id)
        DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id) REFERENCES quarnvorn.thoughts (thought_id)
        DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON quarnvorn.deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON quarnvorn.deferral_reports (thought_id);
-- The queue of unresolved reports in the listing's order (its tie-break included), so a page reads
-- only its own rows.
CREATE INDEX IF NOT EXISTS deferral_reports_active ON quarnvorn.deferral_reports (created_at DESC, message_id DESC)
    WHERE resolved_at IS NULL;

COMMENT ON TABLE quarnvorn.deferral_reports IS
    'Write-once deferral reports of agents, keyed by the message that carried the deferral; active until resolved.';

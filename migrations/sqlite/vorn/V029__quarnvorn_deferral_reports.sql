-- Deferral reports: the write-once record of a decision an agent deferred, tied to the task and
-- thought in which it arose; active while resolved_at is NULL. Times are RFC 3339 text in UTC with
-- six fraction digits, so text order is time order; the package is its compact JSON text.
CREATE TABLE IF NOT EXISTS quarnvorn_deferral_reports (
    message_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    package TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),
    resolved_at TEXT,
    resolution_notes TEXT,
    FOREIGN KEY (task_id) REFERENCES quarnvorn_tasks (task_id),
    FOREIGN KEY (thought_id) REFERENCES quarnvorn_thoughts (thought_id)
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON quarnvorn_deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON quarnvorn_deferral_reports (thought_id);
-- The queue of unresolved reports in the listing's order (its tie-break included), so a page reads
-- only its own rows.
CREATE INDEX IF NOT EXISTS deferral_reports_active ON quarnvorn_deferral_reports (created_at DESC, message_id DESC)
    WHERE resolved_at IS NULL;

-- The listing rows' span classes, so that a windowed page finds the rows open at the window's start
-- (begun before it, with events at or after it) by a few index ranges instead of every row begun
-- before it. A row's class is the smallest c with (completed_at - started_at) < 4^c milliseconds,
-- 0 to 20, and 21 for a longer span or one that does not read; a row of class c below 21 that is
-- open at a time T began within 4^c milliseconds before T, so the rows open at T are found in one
-- range of (span_class, started_at) per class, each row then tested on completed_at itself. The
-- class follows its row's times, whoever writes them. SQLite reads the times to the millisecond, so the
-- class may be one too low for a span within a millisecond of its bound; the reads look a millisecond
-- further back for every class.
ALTER TABLE trace_summary_rows ADD COLUMN span_class INTEGER GENERATED ALWAYS AS (
    CASE WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 IS NULL THEN 21
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.001 THEN 0
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.004 THEN 1
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.016 THEN 2
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.064 THEN 3
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.256 THEN 4
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1.024 THEN 5
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4.096 THEN 6
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 16.384 THEN 7
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 65.536 THEN 8
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 262.144 THEN 9
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1048.576 THEN 10
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4194.304 THEN 11
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 16777.216 THEN 12
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 67108.864 THEN 13
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 268435.456 THEN 14
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1073741.824 THEN 15
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4294967.296 THEN 16
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 17179869.184 THEN 17
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 68719476.736 THEN 18
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 274877906.944 THEN 19
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1099511627.776 THEN 20
        ELSE 21 END) VIRTUAL;
CREATE INDEX IF NOT EXISTS trace_summary_rows_span_order ON trace_summary_rows (span_class, started_at);

-- A task's row keeps the last time of its events too: never below its last event (a removed event
-- may leave it above), exact when the row is written.
ALTER TABLE task_summary_rows ADD COLUMN completed_at TEXT;
UPDATE task_summary_rows SET completed_at = (
    SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_task_ts
    WHERE e.task_id = task_summary_rows.task_id AND e.agent_id_hash IS task_summary_rows.agent_id_hash
      AND e.agent_name IS task_summary_rows.agent_name
      AND e.deployment_domain IS task_summary_rows.deployment_domain
      AND e.cohort_scope IS task_summary_rows.cohort_scope
      AND e.cohort_target_id IS task_summary_rows.cohort_target_id
    ORDER BY e.ts DESC LIMIT 1);
ALTER TABLE task_summary_rows ADD COLUMN span_class INTEGER GENERATED ALWAYS AS (
    CASE WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 IS NULL THEN 21
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.001 THEN 0
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.004 THEN 1
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.016 THEN 2
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.064 THEN 3
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 0.256 THEN 4
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1.024 THEN 5
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4.096 THEN 6
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 16.384 THEN 7
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 65.536 THEN 8
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 262.144 THEN 9
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1048.576 THEN 10
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4194.304 THEN 11
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 16777.216 THEN 12
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 67108.864 THEN 13
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 268435.456 THEN 14
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1073741.824 THEN 15
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 4294967.296 THEN 16
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 17179869.184 THEN 17
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 68719476.736 THEN 18
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 274877906.944 THEN 19
        WHEN (julianday(completed_at) - julianday(started_at)) * 86400.0 < 1099511627.776 THEN 20
        ELSE 21 END) VIRTUAL;
CREATE INDEX IF NOT EXISTS task_summary_rows_span_order ON task_summary_rows (span_class, started_at);

-- A task row written without its last time (as the event triggers make a row again from its
-- earliest event) gets the latest event of its columns.
CREATE TRIGGER IF NOT EXISTS task_summary_rows_completed_insert
AFTER INSERT ON task_summary_rows WHEN NEW.completed_at IS NULL
BEGIN
    UPDATE task_summary_rows SET completed_at = (
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_task_ts
        WHERE e.task_id = NEW.task_id AND e.agent_id_hash IS NEW.agent_id_hash AND e.agent_name IS NEW.agent_name
          AND e.deployment_domain IS NEW.deployment_domain AND e.cohort_scope IS NEW.cohort_scope
          AND e.cohort_target_id IS NEW.cohort_target_id
        ORDER BY e.ts DESC LIMIT 1)
    WHERE row_id = NEW.row_id;
END;

-- A changed event widens the row of its new columns to its time (a row made for them by the event
-- triggers gets its time above).
CREATE TRIGGER IF NOT EXISTS trace_events_task_rows_completed_update
AFTER UPDATE OF task_id, ts, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id
ON trace_events WHEN NEW.task_id IS NOT NULL
BEGIN
    UPDATE task_summary_rows SET completed_at = NEW.ts WHERE row_id IN (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = NEW.task_id AND agent_id_hash IS NEW.agent_id_hash AND agent_name IS NEW.agent_name
          AND deployment_domain IS NEW.deployment_domain AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id AND (completed_at IS NULL OR completed_at < NEW.ts));
END;

-- One row per task and scope: the first time of the task's events in that scope (cohort_scope,
-- cohort_target_id). A task page whose filter names no listing column (no agent, name or domain)
-- walks these rows, about one per listed task, where the per-task rows hold one per agent, name and
-- domain the task's traces came from, and the walk would skip all but each task's first. The rows
-- follow the per-task rows by the triggers below (a task's first time in a scope is the earliest of
-- its rows in that scope), whoever writes those: ingest, the event triggers' remake, or an operator.
-- scope_key tells a task's rows apart: the SHA-256 (hex) of the scope columns as one record text,
-- as the per-task rows' listing_key is made.
CREATE TABLE IF NOT EXISTS quarnvorn.task_first_rows (
    row_id BIGSERIAL PRIMARY KEY,
    task_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    scope_key TEXT NOT NULL,
    started_at TIMESTAMPTZ NOT NULL
);

-- The triggers' conflict target, and a task's rows for the listing's probe for an earlier row.
CREATE UNIQUE INDEX IF NOT EXISTS task_first_rows_key ON quarnvorn.task_first_rows (task_id, scope_key);
-- The listing's walk newest first, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS task_first_rows_listing_order
    ON quarnvorn.task_first_rows (started_at, task_id COLLATE "C") INCLUDE (cohort_scope, cohort_target_id);

INSERT INTO quarnvorn.task_first_rows (task_id, cohort_scope, cohort_target_id, scope_key, started_at)
SELECT task_id, cohort_scope, cohort_target_id,
       encode(sha256(convert_to(ROW(cohort_scope, cohort_target_id)::text, 'UTF8')), 'hex'), MIN(started_at)
FROM quarnvorn.task_summary_rows
GROUP BY task_id, cohort_scope, cohort_target_id;

-- The scope's row of a per-task row that leaves it: when the leaving row held the scope's first
-- time, the scope's row starts again at the earliest per-task row of the scope left (none earlier
-- is left), or goes with the last of them. Every writer of the per-task rows (ingest's merge, the
-- remake after removed events, an operator) passes here row by row; a statement's row triggers run
-- after the statement, so a remake that removes all of a task's rows finds none left.
CREATE OR REPLACE FUNCTION quarnvorn.task_first_rows_leave(p_task TEXT, p_scope TEXT, p_target TEXT, p_at TIMESTAMPTZ)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM quarnvorn.task_first_rows
    WHERE task_id = p_task
      AND scope_key = encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex')
      AND started_at >= p_at;
    IF FOUND THEN
        INSERT INTO quarnvorn.task_first_rows (task_id, cohort_scope, cohort_target_id, scope_key, started_at)
        SELECT p_task, p_scope, p_target, encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex'),
               MIN(started_at)
        FROM quarnvorn.task_summary_rows
        WHERE task_id = p_task AND cohort_scope = p_scope AND cohort_target_id IS NOT DISTINCT FROM p_target
        HAVING COUNT(*) > 0
        ON CONFLICT (task_id, scope_key) DO UPDATE
        SET started_at = LEAST(task_first_rows.started_at, EXCLUDED.started_at);
    END IF;
END;
$$;

-- A per-task row that enters a scope lowers the scope's row to its time, or gives the scope one.
CREATE OR REPLACE FUNCTION quarnvorn.task_first_rows_enter(p_task TEXT, p_scope TEXT, p_target TEXT, p_at TIMESTAMPTZ)
RETURNS void LANGUAGE sql AS $$
    INSERT INTO quarnvorn.task_first_rows (task_id, cohort_scope, cohort_target_id, scope_key, started_at)
    VALUES (p_task, p_scope, p_target, encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex'), p_at)
    ON CONFLICT (task_id, scope_key) DO UPDATE
    SET started_at = LEAST(task_first_rows.started_at, EXCLUDED.started_at)
    WHERE EXCLUDED.started_at < task_first_rows.started_at;
$$;

CREATE OR REPLACE FUNCTION quarnvorn.task_summary_rows_first_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        PERFORM quarnvorn.task_first_rows_leave(OLD.task_id, OLD.cohort_scope, OLD.cohort_target_id, OLD.started_at);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        PERFORM quarnvorn.task_first_rows_enter(NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at);
    END IF;
    RETURN NULL;
END;
$$;

DROP TRIGGER IF EXISTS task_summary_rows_first_rows_write ON quarnvorn.task_summary_rows;
CREATE TRIGGER task_summary_rows_first_rows_write
AFTER INSERT OR DELETE ON quarnvorn.task_summary_rows
FOR EACH ROW EXECUTE FUNCTION quarnvorn.task_summary_rows_first_rows();

-- A merge that leaves a row as it was (ingest's LEAST of an earlier time) changes no scope's row.
DROP TRIGGER IF EXISTS task_summary_rows_first_rows_update ON quarnvorn.task_summary_rows;
CREATE TRIGGER task_summary_rows_first_rows_update
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at ON quarnvorn.task_summary_rows
FOR EACH ROW WHEN (OLD.task_id IS DISTINCT FROM NEW.task_id OR OLD.cohort_scope IS DISTINCT FROM NEW.cohort_scope
                   OR OLD.cohort_target_id IS DISTINCT FROM NEW.cohort_target_id
                   OR OLD.started_at IS DISTINCT FROM NEW.started_at)
EXECUTE FUNCTION quarnvorn.task_summary_rows_first_rows();

-- A windowed task page whose filter names no listing column walks the first rows per task and
-- scope, as the page without a window does, instead of the per-task rows, which hold a row per
-- agent, name and domain a task's traces came from and all but one of which the walk skips. For
-- that the first rows keep their scope's last time and the span class of the two times, as the
-- per-task rows do (V114): the rows begun before a window and still open at its start are then one
-- range of (span_class, started_at) per class.
--
-- A first row's last time is never below the last event of its scope, exact when the row is made
-- from the scope's per-task rows: a per-task row written or changed raises it to its own.
ALTER TABLE quarnvorn.task_first_rows ADD COLUMN IF NOT EXISTS completed_at TIMESTAMPTZ;
UPDATE quarnvorn.task_first_rows AS f SET completed_at = COALESCE((
    SELECT MAX(r.completed_at) FROM quarnvorn.task_summary_rows AS r
    WHERE r.task_id = f.task_id AND r.cohort_scope = f.cohort_scope
      AND r.cohort_target_id IS NOT DISTINCT FROM f.cohort_target_id), f.started_at);
ALTER TABLE quarnvorn.task_first_rows ALTER COLUMN completed_at SET NOT NULL;
ALTER TABLE quarnvorn.task_first_rows ADD COLUMN IF NOT EXISTS span_class SMALLINT GENERATED ALWAYS AS (
    quarnvorn.listing_span_class(started_at, completed_at)) STORED;
CREATE INDEX IF NOT EXISTS task_first_rows_span_order ON quarnvorn.task_first_rows (span_class, started_at);

-- A per-task row leaving a scope whose row began at or after it makes the scope's row again from
-- the scope's per-task rows left (both times), or takes it away with the last of them.
CREATE OR REPLACE FUNCTION quarnvorn.task_first_rows_leave(p_task TEXT, p_scope TEXT, p_target TEXT, p_at TIMESTAMPTZ)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM quarnvorn.task_first_rows
    WHERE task_id = p_task
      AND scope_key = encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex')
      AND started_at >= p_at;
    IF FOUND THEN
        INSERT INTO quarnvorn.task_first_rows (task_id, cohort_scope, cohort_target_id, scope_key, started_at,
                                               completed_at)
        SELECT p_task, p_scope, p_target, encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex'),
               MIN(started_at), MAX(completed_at)
        FROM quarnvorn.task_summary_rows
        WHERE task_id = p_task AND cohort_scope = p_scope AND cohort_target_id IS NOT DISTINCT FROM p_target
        HAVING COUNT(*) > 0
        ON CONFLICT (task_id, scope_key) DO UPDATE
        SET started_at = LEAST(task_first_rows.started_at, EXCLUDED.started_at),
            completed_at = GREATEST(task_first_rows.completed_at, EXCLUDED.completed_at);
    END IF;
END;
$$;

-- A per-task row entering a scope lowers the scope's first time to its own and raises its last,
-- or gives the scope a row.
CREATE OR REPLACE FUNCTION quarnvorn.task_first_rows_enter(p_task TEXT, p_scope TEXT, p_target TEXT, p_at TIMESTAMPTZ,
                                                           p_last TIMESTAMPTZ)
RETURNS void LANGUAGE sql AS $$
    INSERT INTO quarnvorn.task_first_rows (task_id, cohort_scope, cohort_target_id, scope_key, started_at,
                                           completed_at)
    VALUES (p_task, p_scope, p_target, encode(sha256(convert_to(ROW(p_scope, p_target)::text, 'UTF8')), 'hex'), p_at,
            COALESCE(p_last, p_at))
    ON CONFLICT (task_id, scope_key) DO UPDATE
    SET started_at = LEAST(task_first_rows.started_at, EXCLUDED.started_at),
        completed_at = GREATEST(task_first_rows.completed_at, EXCLUDED.completed_at)
    WHERE EXCLUDED.started_at < task_first_rows.started_at OR EXCLUDED.completed_at > task_first_rows.completed_at;
$$;

-- A per-task row changed in its last time alone (ingest's merge) only raises its scope's.
CREATE OR REPLACE FUNCTION quarnvorn.task_summary_rows_first_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND (OLD.task_id IS DISTINCT FROM NEW.task_id
            OR OLD.cohort_scope IS DISTINCT FROM NEW.cohort_scope
            OR OLD.cohort_target_id IS DISTINCT FROM NEW.cohort_target_id
            OR OLD.started_at IS DISTINCT FROM NEW.started_at)) THEN
        PERFORM quarnvorn.task_first_rows_leave(OLD.task_id, OLD.cohort_scope, OLD.cohort_target_id, OLD.started_at);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        PERFORM quarnvorn.task_first_rows_enter(NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at,
                                                NEW.completed_at);
    END IF;
    RETURN NULL;
END;
$$;

DROP FUNCTION IF EXISTS quarnvorn.task_first_rows_enter(TEXT, TEXT, TEXT, TIMESTAMPTZ);

DROP TRIGGER IF EXISTS task_summary_rows_first_rows_update ON quarnvorn.task_summary_rows;
CREATE TRIGGER task_summary_rows_first_rows_update
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at, completed_at ON quarnvorn.task_summary_rows
FOR EACH ROW WHEN (OLD.task_id IS DISTINCT FROM NEW.task_id OR OLD.cohort_scope IS DISTINCT FROM NEW.cohort_scope
                   OR OLD.cohort_target_id IS DISTINCT FROM NEW.cohort_target_id
                   OR OLD.started_at IS DISTINCT FROM NEW.started_at
                   OR OLD.completed_at IS DISTINCT FROM NEW.completed_at)
EXECUTE FUNCTION quarnvorn.task_summary_rows_first_rows();

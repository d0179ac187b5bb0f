-- A windowed task page whose filter names no listing column walks the first rows per task and
-- scope, as the page without a window does, instead of the per-task rows, which hold a row per
-- agent, name and domain a task's traces came from and all but one of which the walk skips. For
-- that the first rows keep their scope's last time and the span class of the two times, as the
-- per-task rows do (V114): the rows begun before a window and still open at its start are then one
-- range of (span_class, started_at) per class.
--
-- A first row's last time is never below the last event of its scope (a removed event or per-task
-- row may leave it above), exact when the row is written: a per-task row written or changed raises
-- it to its own.
ALTER TABLE task_first_rows ADD COLUMN completed_at TEXT;
UPDATE task_first_rows SET completed_at = (
    SELECT MAX(r.completed_at) FROM task_summary_rows AS r INDEXED BY task_summary_rows_task
    WHERE r.task_id = task_first_rows.task_id AND r.cohort_scope IS task_first_rows.cohort_scope
      AND r.cohort_target_id IS task_first_rows.cohort_target_id);
ALTER TABLE task_first_rows ADD COLUMN span_class INTEGER GENERATED ALWAYS AS (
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
CREATE INDEX IF NOT EXISTS task_first_rows_span_order ON task_first_rows (span_class, started_at);

-- The first row triggers (V118) again, each raising the scope's last time as it lowers its first.
-- A per-task row written lowers its scope's first time and raises its last.
DROP TRIGGER IF EXISTS task_summary_rows_first_insert;
CREATE TRIGGER task_summary_rows_first_insert
AFTER INSERT ON task_summary_rows
BEGIN
    UPDATE task_first_rows SET started_at = min(started_at, NEW.started_at),
        completed_at = COALESCE(max(completed_at, NEW.completed_at), completed_at, NEW.completed_at)
    WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope AND cohort_target_id IS NEW.cohort_target_id
        LIMIT 1)
      AND (started_at > NEW.started_at OR completed_at IS NULL OR completed_at < NEW.completed_at);
END;

-- A per-task row removed that held its scope's first time leaves the scope's row at the earliest
-- first time of the scope's rows left, or takes the row with it when it was the last; the last
-- time stays.
DROP TRIGGER IF EXISTS task_summary_rows_first_delete;
CREATE TRIGGER task_summary_rows_first_delete
AFTER DELETE ON task_summary_rows
BEGIN
    DELETE FROM task_first_rows WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1)
      AND NOT EXISTS (
        SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id);
    UPDATE task_first_rows SET started_at = (
        SELECT started_at FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        ORDER BY started_at LIMIT 1)
    WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1);
END;

-- A per-task row changed leaves its old scope as a removed one would (when its task, scope or
-- first time changed), then counts in its new one as a written one does; a row whose last time
-- alone rose (ingest's merge, a changed event) only raises its scope's.
DROP TRIGGER IF EXISTS task_summary_rows_first_update;
CREATE TRIGGER task_summary_rows_first_update
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at, completed_at ON task_summary_rows
WHEN OLD.task_id IS NOT NEW.task_id OR OLD.cohort_scope IS NOT NEW.cohort_scope
  OR OLD.cohort_target_id IS NOT NEW.cohort_target_id OR OLD.started_at IS NOT NEW.started_at
  OR OLD.completed_at IS NOT NEW.completed_at
BEGIN
    DELETE FROM task_first_rows WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1)
      AND NOT EXISTS (
        SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id);
    UPDATE task_first_rows SET started_at = (
        SELECT started_at FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        ORDER BY started_at LIMIT 1)
    WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1)
      AND (OLD.task_id IS NOT NEW.task_id OR OLD.cohort_scope IS NOT NEW.cohort_scope
           OR OLD.cohort_target_id IS NOT NEW.cohort_target_id OR OLD.started_at IS NOT NEW.started_at);
    UPDATE task_first_rows SET started_at = min(started_at, NEW.started_at),
        completed_at = COALESCE(max(completed_at, NEW.completed_at), completed_at, NEW.completed_at)
    WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope AND cohort_target_id IS NEW.cohort_target_id
        LIMIT 1)
      AND (started_at > NEW.started_at OR completed_at IS NULL OR completed_at < NEW.completed_at);
END;

-- A scope that a written or changed per-task row enters without a first row gets one at the row's
-- times.
DROP TRIGGER IF EXISTS task_summary_rows_first_insert_scope;
CREATE TRIGGER task_summary_rows_first_insert_scope
AFTER INSERT ON task_summary_rows
WHEN NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                 WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                   AND cohort_target_id IS NEW.cohort_target_id)
BEGIN
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at, completed_at)
    VALUES (NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at, NEW.completed_at);
END;

DROP TRIGGER IF EXISTS task_summary_rows_first_update_scope;
CREATE TRIGGER task_summary_rows_first_update_scope
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at ON task_summary_rows
WHEN NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                 WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                   AND cohort_target_id IS NEW.cohort_target_id)
BEGIN
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at, completed_at)
    VALUES (NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at, NEW.completed_at);
END;

-- The listing rows follow a removed event without a temporary table per event. A statement that
-- names its target rows by `row_id IN (SELECT ...)`, and an INSERT ... SELECT into a table that has
-- triggers or that its SELECT reads, each build a temporary b-tree, with a page cache of its own,
-- every time the trigger runs; a DELETE of many events ran several of them per event, and the page
-- caches' allocations (a few tens of KiB each, made and freed per event) came to cost more than
-- the rows' work, more the larger the deletion, as the heap shrank and grew again under them.
--
-- Here every target row is named by one scalar probe through the index the old probe named (there
-- is at most one listing row per trace or task and set of listing columns, and one first row per
-- task and scope), a row made again from its remaining events is updated in place instead of
-- being removed and written anew, and a first row a scope lacks is written by a trigger of its own
-- whose WHEN clause holds the test, from VALUES. The rows' contents follow the events exactly as
-- before.

-- A trace's row alike as before (V113): a row whose bound was the removed event and that has no
-- event left between its bounds goes; else a bound that was the removed event moves to the
-- nearest remaining event of the same columns on its inner side.
DROP TRIGGER IF EXISTS trace_events_summary_rows_delete;
CREATE TRIGGER trace_events_summary_rows_delete
AFTER DELETE ON trace_events
BEGIN
    DELETE FROM trace_summary_rows WHERE row_id = (
        SELECT r.row_id FROM trace_summary_rows AS r INDEXED BY trace_summary_rows_trace
        WHERE r.trace_id = OLD.trace_id AND r.started_at <= OLD.ts
          AND (r.started_at = OLD.ts OR r.completed_at = OLD.ts)
          AND r.agent_id_hash IS OLD.agent_id_hash AND r.agent_name IS OLD.agent_name
          AND r.deployment_domain IS OLD.deployment_domain AND r.deployment_type IS OLD.deployment_type
          AND r.trace_level IS OLD.trace_level AND r.signature_verified IS OLD.signature_verified
          AND r.schema_version IS OLD.schema_version AND r.cognitive_state IS OLD.cognitive_state
          AND r.cohort_scope IS OLD.cohort_scope AND r.cohort_target_id IS OLD.cohort_target_id
          AND NOT EXISTS (
              SELECT 1 FROM trace_events AS e INDEXED BY trace_events_trace_ts
              WHERE e.trace_id = OLD.trace_id AND e.ts >= r.started_at AND e.ts <= r.completed_at
                AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
                AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
                AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
                AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
                AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id)
        LIMIT 1);
    UPDATE trace_summary_rows SET started_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts >= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts LIMIT 1), started_at)
    WHERE row_id = (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND started_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1);
    UPDATE trace_summary_rows SET completed_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts <= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts DESC LIMIT 1), completed_at)
    WHERE row_id = (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND completed_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1);
END;

-- A task's row whose first event was the removed one (it begins at or after the event) starts
-- again at the earliest event of its columns from that time on and ends at their latest, as the
-- row made again from its events did before (V113, V114); with no such event left it goes. The
-- row is changed in place, so the first rows follow one changed row (below).
DROP TRIGGER IF EXISTS trace_events_task_rows_delete;
CREATE TRIGGER trace_events_task_rows_delete
AFTER DELETE ON trace_events WHEN OLD.task_id IS NOT NULL
BEGIN
    DELETE FROM task_summary_rows WHERE row_id = (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1)
      AND NOT EXISTS (
        SELECT 1 FROM trace_events INDEXED BY trace_events_task_ts
        WHERE task_id = OLD.task_id AND ts >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    UPDATE task_summary_rows SET started_at = (
        SELECT ts FROM trace_events INDEXED BY trace_events_task_ts
        WHERE task_id = OLD.task_id AND ts >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        ORDER BY ts LIMIT 1), completed_at = (
        SELECT ts FROM trace_events INDEXED BY trace_events_task_ts
        WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        ORDER BY ts DESC LIMIT 1)
    WHERE row_id = (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
        LIMIT 1);
END;

-- The changed event's widening of its new row (V114), by the same probe.
DROP TRIGGER IF EXISTS trace_events_task_rows_completed_update;
CREATE TRIGGER trace_events_task_rows_completed_update
AFTER UPDATE OF task_id, ts, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id
ON trace_events WHEN NEW.task_id IS NOT NULL
BEGIN
    UPDATE task_summary_rows SET completed_at = NEW.ts WHERE row_id = (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = NEW.task_id AND agent_id_hash IS NEW.agent_id_hash AND agent_name IS NEW.agent_name
          AND deployment_domain IS NEW.deployment_domain AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id AND (completed_at IS NULL OR completed_at < NEW.ts)
        LIMIT 1);
END;

-- The first rows per task and scope. A scope's row holds the earliest first time of the task's
-- rows in that scope, so a task row that leaves the scope (removed, moved, or moved later) while
-- the scope's row began at or after it leaves the scope's row at the earliest of the scope's
-- rows left, the changed row included, or takes the scope's row with it when it was the last.
-- A task row that enters a scope lowers the scope's row to its time; the scope that has no row
-- yet gets one from the triggers after these, whose WHEN clause tests for it.
DROP TRIGGER IF EXISTS task_summary_rows_first_insert;
CREATE TRIGGER task_summary_rows_first_insert
AFTER INSERT ON task_summary_rows
BEGIN
    UPDATE task_first_rows SET started_at = NEW.started_at WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND started_at > NEW.started_at AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id
        LIMIT 1);
END;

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

-- Ingest's merge, which only ever lowers a row's time, comes here too.
DROP TRIGGER IF EXISTS task_summary_rows_first_update;
CREATE TRIGGER task_summary_rows_first_update
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at ON task_summary_rows
WHEN OLD.task_id IS NOT NEW.task_id OR OLD.cohort_scope IS NOT NEW.cohort_scope
  OR OLD.cohort_target_id IS NOT NEW.cohort_target_id OR OLD.started_at IS NOT NEW.started_at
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
    UPDATE task_first_rows SET started_at = NEW.started_at WHERE row_id = (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND started_at > NEW.started_at AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id
        LIMIT 1);
END;

-- A scope that a written or changed task row enters without a first row gets one at the row's time.
DROP TRIGGER IF EXISTS task_summary_rows_first_insert_scope;
CREATE TRIGGER task_summary_rows_first_insert_scope
AFTER INSERT ON task_summary_rows
WHEN NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                 WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                   AND cohort_target_id IS NEW.cohort_target_id)
BEGIN
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    VALUES (NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at);
END;

DROP TRIGGER IF EXISTS task_summary_rows_first_update_scope;
CREATE TRIGGER task_summary_rows_first_update_scope
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at ON task_summary_rows
WHEN NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                 WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                   AND cohort_target_id IS NEW.cohort_target_id)
BEGIN
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    VALUES (NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at);
END;

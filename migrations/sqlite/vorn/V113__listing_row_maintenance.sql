-- The listing rows follow removed and changed events at a cost per event, whatever the size of the
-- trace or task the event belongs to; and the task listing gets one row per task and scope for the
-- filters that name no listing column.
--
-- A trace's row holds the first and last time of its events under one set of listing columns, so
-- a removed event can only change it when the event was at one of those bounds, and then the new
-- bound is the nearest remaining event of the same columns on the inner side of the old one, read
-- through the trace's (trace_id, ts) index from the old bound on. The rows were made again from all
-- the trace's remaining events per removed event before: erasing one trace of n events read n^2/2
-- events.
DROP TRIGGER IF EXISTS trace_events_summary_rows_delete;
CREATE TRIGGER trace_events_summary_rows_delete
AFTER DELETE ON trace_events
BEGIN
    -- A row whose bound was the removed event and that has no event left between its bounds goes.
    -- Its bounds are its events' own, so the range holds at most the events of its columns.
    DELETE FROM trace_summary_rows WHERE row_id IN (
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
                AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id));
    -- A row left whose first event was the removed one starts at its earliest event from there on.
    UPDATE trace_summary_rows SET started_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts >= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts LIMIT 1), started_at)
    WHERE row_id IN (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND started_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    -- And one whose last event was the removed one ends at its latest event up to there.
    UPDATE trace_summary_rows SET completed_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts <= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts DESC LIMIT 1), completed_at)
    WHERE row_id IN (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND completed_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
END;

-- A changed event leaves the row of its old columns as a removed one would, then widens the row of
-- its new columns as a written one does (or gives them a row).
DROP TRIGGER IF EXISTS trace_events_summary_rows_update;
CREATE TRIGGER trace_events_summary_rows_update
AFTER UPDATE OF trace_id, ts, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
                signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id ON trace_events
BEGIN
    DELETE FROM trace_summary_rows WHERE row_id IN (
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
                AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id));
    UPDATE trace_summary_rows SET started_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts >= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts LIMIT 1), started_at)
    WHERE row_id IN (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND started_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    UPDATE trace_summary_rows SET completed_at = COALESCE((
        SELECT e.ts FROM trace_events AS e INDEXED BY trace_events_trace_ts
        WHERE e.trace_id = OLD.trace_id AND e.ts <= OLD.ts
          AND e.agent_id_hash IS OLD.agent_id_hash AND e.agent_name IS OLD.agent_name
          AND e.deployment_domain IS OLD.deployment_domain AND e.deployment_type IS OLD.deployment_type
          AND e.trace_level IS OLD.trace_level AND e.signature_verified IS OLD.signature_verified
          AND e.schema_version IS OLD.schema_version AND e.cognitive_state IS OLD.cognitive_state
          AND e.cohort_scope IS OLD.cohort_scope AND e.cohort_target_id IS OLD.cohort_target_id
        ORDER BY e.ts DESC LIMIT 1), completed_at)
    WHERE row_id IN (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = OLD.trace_id AND completed_at = OLD.ts
          AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
          AND deployment_domain IS OLD.deployment_domain AND deployment_type IS OLD.deployment_type
          AND trace_level IS OLD.trace_level AND signature_verified IS OLD.signature_verified
          AND schema_version IS OLD.schema_version AND cognitive_state IS OLD.cognitive_state
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    UPDATE trace_summary_rows SET started_at = min(started_at, NEW.ts), completed_at = max(completed_at, NEW.ts)
    WHERE row_id IN (
        SELECT row_id FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
        WHERE trace_id = NEW.trace_id AND agent_id_hash IS NEW.agent_id_hash AND agent_name IS NEW.agent_name
          AND deployment_domain IS NEW.deployment_domain AND deployment_type IS NEW.deployment_type
          AND trace_level IS NEW.trace_level AND signature_verified IS NEW.signature_verified
          AND schema_version IS NEW.schema_version AND cognitive_state IS NEW.cognitive_state
          AND cohort_scope IS NEW.cohort_scope AND cohort_target_id IS NEW.cohort_target_id);
    INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
                                    trace_level, signature_verified, schema_version, cognitive_state, cohort_scope,
                                    cohort_target_id, started_at, completed_at)
    SELECT NEW.trace_id, NEW.agent_id_hash, NEW.agent_name, NEW.deployment_domain, NEW.deployment_type,
           NEW.trace_level, NEW.signature_verified, NEW.schema_version, NEW.cognitive_state, NEW.cohort_scope,
           NEW.cohort_target_id, NEW.ts, NEW.ts
    WHERE NOT EXISTS (SELECT 1 FROM trace_summary_rows INDEXED BY trace_summary_rows_trace
                      WHERE trace_id = NEW.trace_id AND agent_id_hash IS NEW.agent_id_hash
                        AND agent_name IS NEW.agent_name AND deployment_domain IS NEW.deployment_domain
                        AND deployment_type IS NEW.deployment_type AND trace_level IS NEW.trace_level
                        AND signature_verified IS NEW.signature_verified AND schema_version IS NEW.schema_version
                        AND cognitive_state IS NEW.cognitive_state AND cohort_scope IS NEW.cohort_scope
                        AND cohort_target_id IS NEW.cohort_target_id);
END;

-- A task's row alike: when the removed event was its first, the row starts again at the earliest
-- event of its columns from that time on (none earlier is left), so the task's index is read from
-- there, never from the task's start over the events of its other rows.
DROP TRIGGER IF EXISTS trace_events_task_rows_delete;
CREATE TRIGGER trace_events_task_rows_delete
AFTER DELETE ON trace_events WHEN OLD.task_id IS NOT NULL
BEGIN
    DELETE FROM task_summary_rows WHERE row_id IN (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
                                   cohort_target_id, started_at)
    SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id, ts
    FROM trace_events INDEXED BY trace_events_task_ts
    WHERE task_id = OLD.task_id AND ts >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
      AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
      AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
      AND NOT EXISTS (SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
                      WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash
                        AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
                        AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id)
    ORDER BY ts LIMIT 1;
END;

DROP TRIGGER IF EXISTS trace_events_task_rows_update;
CREATE TRIGGER trace_events_task_rows_update
AFTER UPDATE OF task_id, ts, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id
ON trace_events WHEN OLD.task_id IS NOT NULL OR NEW.task_id IS NOT NULL
BEGIN
    DELETE FROM task_summary_rows WHERE row_id IN (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
          AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
          AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id);
    INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
                                   cohort_target_id, started_at)
    SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id, ts
    FROM trace_events INDEXED BY trace_events_task_ts
    WHERE task_id = OLD.task_id AND ts >= OLD.ts AND agent_id_hash IS OLD.agent_id_hash
      AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
      AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id
      AND NOT EXISTS (SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
                      WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash
                        AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
                        AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id)
    ORDER BY ts LIMIT 1;
    UPDATE task_summary_rows SET started_at = NEW.ts WHERE row_id IN (
        SELECT row_id FROM task_summary_rows INDEXED BY task_summary_rows_task
        WHERE task_id = NEW.task_id AND started_at > NEW.ts AND agent_id_hash IS NEW.agent_id_hash
          AND agent_name IS NEW.agent_name AND deployment_domain IS NEW.deployment_domain
          AND cohort_scope IS NEW.cohort_scope AND cohort_target_id IS NEW.cohort_target_id);
    INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
                                   cohort_target_id, started_at)
    SELECT NEW.task_id, NEW.agent_id_hash, NEW.agent_name, NEW.deployment_domain, NEW.cohort_scope,
           NEW.cohort_target_id, NEW.ts
    WHERE NEW.task_id IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
                      WHERE task_id = NEW.task_id AND agent_id_hash IS NEW.agent_id_hash
                        AND agent_name IS NEW.agent_name AND deployment_domain IS NEW.deployment_domain
                        AND cohort_scope IS NEW.cohort_scope AND cohort_target_id IS NEW.cohort_target_id);
END;

-- One row per task and scope: the first time of the task's events in that scope (cohort_scope,
-- cohort_target_id). A task page whose filter names no listing column (no agent, name or domain)
-- walks these rows, about one per listed task, where the per-task rows hold one per agent, name and
-- domain the task's traces came from, and the walk would skip all but each task's first. The rows
-- follow the per-task rows by the triggers below (a task's first time in a scope is the earliest
-- of its rows in that scope), whoever writes those: ingest, the event triggers, or an operator.
CREATE TABLE IF NOT EXISTS task_first_rows (
    row_id INTEGER PRIMARY KEY,
    task_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    started_at TEXT NOT NULL
);

-- A task's rows, earliest first: the listing's probe for an earlier row of the same task, and the
-- triggers' lookup of a task's row in one scope.
CREATE INDEX IF NOT EXISTS task_first_rows_task ON task_first_rows (task_id, started_at);
-- The listing's walk newest first, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS task_first_rows_listing_order
    ON task_first_rows (started_at, task_id, cohort_scope, cohort_target_id);

INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
SELECT task_id, cohort_scope, cohort_target_id, MIN(started_at)
FROM task_summary_rows
GROUP BY task_id, cohort_scope, cohort_target_id;

-- A per-task row written lowers its task's row in its scope, or gives the scope one.
CREATE TRIGGER IF NOT EXISTS task_summary_rows_first_insert
AFTER INSERT ON task_summary_rows
BEGIN
    UPDATE task_first_rows SET started_at = NEW.started_at WHERE row_id IN (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND started_at > NEW.started_at AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id);
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    SELECT NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at
    WHERE NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                      WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                        AND cohort_target_id IS NEW.cohort_target_id);
END;

-- A per-task row removed: when it held its scope's first time, the scope's row starts again at the
-- earliest per-task row of the scope from that time on, or goes with the last of them.
CREATE TRIGGER IF NOT EXISTS task_summary_rows_first_delete
AFTER DELETE ON task_summary_rows
BEGIN
    DELETE FROM task_first_rows WHERE row_id IN (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id);
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    SELECT task_id, cohort_scope, cohort_target_id, started_at
    FROM task_summary_rows INDEXED BY task_summary_rows_task
    WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
      AND cohort_target_id IS OLD.cohort_target_id
      AND NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                      WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
                        AND cohort_target_id IS OLD.cohort_target_id)
    ORDER BY started_at LIMIT 1;
END;

-- A per-task row changed leaves its old scope as a removed one would, then counts in its new one
-- as a written one does. Ingest's merge, which only ever lowers a row's time, comes here too.
CREATE TRIGGER IF NOT EXISTS task_summary_rows_first_update
AFTER UPDATE OF task_id, cohort_scope, cohort_target_id, started_at ON task_summary_rows
WHEN OLD.task_id IS NOT NEW.task_id OR OLD.cohort_scope IS NOT NEW.cohort_scope
  OR OLD.cohort_target_id IS NOT NEW.cohort_target_id OR OLD.started_at IS NOT NEW.started_at
BEGIN
    DELETE FROM task_first_rows WHERE row_id IN (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
          AND cohort_target_id IS OLD.cohort_target_id);
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    SELECT task_id, cohort_scope, cohort_target_id, started_at
    FROM task_summary_rows INDEXED BY task_summary_rows_task
    WHERE task_id = OLD.task_id AND started_at >= OLD.started_at AND cohort_scope IS OLD.cohort_scope
      AND cohort_target_id IS OLD.cohort_target_id
      AND NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                      WHERE task_id = OLD.task_id AND cohort_scope IS OLD.cohort_scope
                        AND cohort_target_id IS OLD.cohort_target_id)
    ORDER BY started_at LIMIT 1;
    UPDATE task_first_rows SET started_at = NEW.started_at WHERE row_id IN (
        SELECT row_id FROM task_first_rows INDEXED BY task_first_rows_task
        WHERE task_id = NEW.task_id AND started_at > NEW.started_at AND cohort_scope IS NEW.cohort_scope
          AND cohort_target_id IS NEW.cohort_target_id);
    INSERT INTO task_first_rows (task_id, cohort_scope, cohort_target_id, started_at)
    SELECT NEW.task_id, NEW.cohort_scope, NEW.cohort_target_id, NEW.started_at
    WHERE NOT EXISTS (SELECT 1 FROM task_first_rows INDEXED BY task_first_rows_task
                      WHERE task_id = NEW.task_id AND cohort_scope IS NEW.cohort_scope
                        AND cohort_target_id IS NEW.cohort_target_id);
END;

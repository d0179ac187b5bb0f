-- One row per task and set of listing columns: the task, the columns the task listing filters on or
-- scopes by, and the first time of the task's events that share them. Ingest writes these rows in
-- the transaction that writes the events, so a task page walks one row per task in its order (an
-- index on the first time) instead of every event of every task that began before the page: with
-- tasks whose events interleave in time, the event walk read most of the table to find one page
-- of first events. Times are the event rows' own `ts` texts, so text order is time order here as
-- there. A task's events under other listing columns (another agent, another scope) give it a
-- second row, and the listing keeps the task once, at its earliest row that the filter and the
-- caller's scope let through.
CREATE TABLE IF NOT EXISTS task_summary_rows (
    row_id INTEGER PRIMARY KEY,
    task_id TEXT NOT NULL,
    agent_id_hash TEXT,
    agent_name TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    started_at TEXT NOT NULL
);

-- A task's rows, earliest first: the listing's probe for an earlier row of the same task, and
-- every write that finds the row of an event (named in each, so that no plan walks the agent's
-- listing index instead).
CREATE INDEX IF NOT EXISTS task_summary_rows_task ON task_summary_rows (task_id, started_at);
-- The listing's walk newest first, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS task_summary_rows_listing_order
    ON task_summary_rows (started_at, task_id, cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS task_summary_rows_agent_listing_order
    ON task_summary_rows (agent_id_hash, started_at, task_id, cohort_scope, cohort_target_id);

-- The rows of the events stored so far.
INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id,
                               started_at)
SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id, MIN(ts)
FROM trace_events
WHERE task_id IS NOT NULL
GROUP BY task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id;

-- Whatever removes or changes event rows (trace erasure, an operator's statement, a retention job),
-- the task rows follow. Only the row of the removed event's own columns can change, and only when
-- the event was its first: that row is then made again from the earliest event it has left, so a
-- deletion costs a probe per event, not a pass over the task's events.
CREATE TRIGGER IF NOT EXISTS trace_events_task_rows_delete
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
    WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
      AND deployment_domain IS OLD.deployment_domain AND cohort_scope IS OLD.cohort_scope
      AND cohort_target_id IS OLD.cohort_target_id
      AND NOT EXISTS (SELECT 1 FROM task_summary_rows INDEXED BY task_summary_rows_task
                      WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash
                        AND agent_name IS OLD.agent_name AND deployment_domain IS OLD.deployment_domain
                        AND cohort_scope IS OLD.cohort_scope AND cohort_target_id IS OLD.cohort_target_id)
    ORDER BY ts LIMIT 1;
END;

-- A changed event leaves its old row as a removed one would, then counts in the row of its new
-- columns as a written one does.
CREATE TRIGGER IF NOT EXISTS trace_events_task_rows_update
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
    WHERE task_id = OLD.task_id AND agent_id_hash IS OLD.agent_id_hash AND agent_name IS OLD.agent_name
      AND deployment_domain IS OLD.deployment_domain AND cohort_scope IS OLD.cohort_scope
      AND cohort_target_id IS OLD.cohort_target_id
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

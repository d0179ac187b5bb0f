-- One row per task and set of listing columns: the task, the columns the task listing filters on or
-- scopes by, and the first time of the task's events that share them. Ingest writes these rows in
-- the transaction that writes the events, so a task page walks one row per task in its order (an
-- index on the first time) instead of every event of every task that began before the page: with
-- tasks whose events interleave in time, the event walk read most of the table to find one page
-- of first events. A task's events under other listing columns (another agent, another scope) give
-- it a second row, and the listing keeps the task once, at its earliest row that the filter and the
-- caller's scope let through. listing_key tells a task's rows apart: the SHA-256 (hex) of the
-- listing columns as one record text (which quotes every value and writes NULL as nothing, so two
-- different sets never share a text), computed by the statement that writes the row.
CREATE TABLE IF NOT EXISTS quarnvorn.task_summary_rows (
    row_id BIGSERIAL PRIMARY KEY,
    task_id TEXT NOT NULL,
    agent_id_hash TEXT,
    agent_name TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    listing_key TEXT NOT NULL,
    started_at TIMESTAMPTZ NOT NULL
);

-- The write's conflict target, and a task's rows for the listing's probe for an earlier row.
CREATE UNIQUE INDEX IF NOT EXISTS task_summary_rows_key ON quarnvorn.task_summary_rows (task_id, listing_key);
-- The listing's walk newest first, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS task_summary_rows_listing_order
    ON quarnvorn.task_summary_rows (started_at, task_id COLLATE "C") INCLUDE (cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS task_summary_rows_agent_listing_order
    ON quarnvorn.task_summary_rows (agent_id_hash, started_at, task_id COLLATE "C")
    INCLUDE (cohort_scope, cohort_target_id);

-- The rows of the given tasks, made again from their stored events: a task with none left has none.
CREATE OR REPLACE FUNCTION quarnvorn.task_summary_rows_remake(tasks TEXT[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM quarnvorn.task_summary_rows WHERE task_id = ANY(tasks);
    INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
        cohort_target_id, listing_key, started_at)
    SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id,
           encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, cohort_scope,
               cohort_target_id)::text, 'UTF8')), 'hex'),
           MIN(ts)
    FROM quarnvorn.trace_events WHERE task_id = ANY(tasks)
    GROUP BY task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id;
$$;

-- The rows of the events stored so far, in one pass over them.
INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
    cohort_target_id, listing_key, started_at)
SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id,
       encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, cohort_scope,
           cohort_target_id)::text, 'UTF8')), 'hex'),
       MIN(ts)
FROM quarnvorn.trace_events
WHERE task_id IS NOT NULL
GROUP BY task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id;

-- Whatever removes or changes event rows (trace erasure, an operator's statement, a retention job),
-- the tasks it touched get their rows made again, once per statement.
CREATE OR REPLACE FUNCTION quarnvorn.trace_events_task_rows_after_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quarnvorn.task_summary_rows_remake(
        ARRAY(SELECT DISTINCT task_id FROM removed_events WHERE task_id IS NOT NULL));
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS trace_events_task_rows_delete ON quarnvorn.trace_events;
CREATE TRIGGER trace_events_task_rows_delete
AFTER DELETE ON quarnvorn.trace_events REFERENCING OLD TABLE AS removed_events
FOR EACH STATEMENT EXECUTE FUNCTION quarnvorn.trace_events_task_rows_after_delete();

-- Per changed row, for the columns the rows hold: a statement that only refreshes an event's
-- features (as ingest does for a re-sent event) leaves the task rows alone.
CREATE OR REPLACE FUNCTION quarnvorn.trace_events_task_rows_after_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quarnvorn.task_summary_rows_remake(ARRAY(SELECT t FROM unnest(ARRAY[OLD.task_id, NEW.task_id]) AS t
                                                     WHERE t IS NOT NULL));
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS trace_events_task_rows_update ON quarnvorn.trace_events;
CREATE TRIGGER trace_events_task_rows_update
AFTER UPDATE OF task_id, ts, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id
ON quarnvorn.trace_events
FOR EACH ROW EXECUTE FUNCTION quarnvorn.trace_events_task_rows_after_update();

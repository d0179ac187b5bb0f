-- One row per trace and set of listing columns: the trace's identity, the columns the summary
-- listing and the trace count filter on or scope by, and the first and last time of the trace's
-- events that share them. Ingest writes these rows in the transaction that writes the events, so a
-- summary page walks one row per trace in its order (an index on the first time) instead of every
-- event of every trace that began before the page: with traces that stay open while newer ones
-- start, the event walk read most of the table to find one page of first events.
--
-- A trace has one row as long as its events agree on the listing columns (ingest writes them alike
-- for every event of a trace it receives); a trace sent again with other values (another agent,
-- another scope) gets a second row, and the listing keeps the trace once, at its earliest row that
-- the filter and the caller's scope let through. listing_key tells a trace's rows apart: the SHA-256
-- (hex) of the listing columns as one record text (which quotes every value and writes NULL as nothing, so
-- two different sets never share a text), computed by the statement that writes the row. A key of
-- fixed length keeps the unique index clear of the index entry size limit whatever the texts.
CREATE TABLE IF NOT EXISTS quarnvorn.trace_summary_rows (
    row_id BIGSERIAL PRIMARY KEY,
    trace_id TEXT NOT NULL,
    agent_id_hash TEXT,
    agent_name TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    trace_level TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL,
    schema_version TEXT,
    cognitive_state TEXT,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    listing_key TEXT NOT NULL,
    started_at TIMESTAMPTZ NOT NULL,
    completed_at TIMESTAMPTZ NOT NULL
);

-- The write's conflict target, and a trace's rows for the listing's probe for an earlier row.
CREATE UNIQUE INDEX IF NOT EXISTS trace_summary_rows_key ON quarnvorn.trace_summary_rows (trace_id, listing_key);
-- The listing's walk newest first, and the count's range, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS trace_summary_rows_listing_order
    ON quarnvorn.trace_summary_rows (started_at, trace_id COLLATE "C") INCLUDE (cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS trace_summary_rows_agent_listing_order
    ON quarnvorn.trace_summary_rows (agent_id_hash, started_at, trace_id COLLATE "C")
    INCLUDE (cohort_scope, cohort_target_id);

-- The rows of the given traces, made again from their stored events: a trace with none left has none.
CREATE OR REPLACE FUNCTION quarnvorn.trace_summary_rows_remake(traces TEXT[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM quarnvorn.trace_summary_rows WHERE trace_id = ANY(traces);
    INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
        trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, listing_key,
        started_at, completed_at)
    SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
           schema_version, cognitive_state, cohort_scope, cohort_target_id,
           encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
               signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id)::text, 'UTF8')),
               'hex'),
           MIN(ts), MAX(ts)
    FROM quarnvorn.trace_events WHERE trace_id = ANY(traces)
    GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
             schema_version, cognitive_state, cohort_scope, cohort_target_id;
$$;

-- The rows of the events stored so far, in one pass over them.
INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
    trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, listing_key,
    started_at, completed_at)
SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
       schema_version, cognitive_state, cohort_scope, cohort_target_id,
       encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
           signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id)::text, 'UTF8')),
           'hex'),
       MIN(ts), MAX(ts)
FROM quarnvorn.trace_events
GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
         schema_version, cognitive_state, cohort_scope, cohort_target_id;

-- Whatever removes or changes event rows (an operator's statement, a retention job), the traces it
-- touched get their rows made again.
CREATE OR REPLACE FUNCTION quarnvorn.trace_events_summary_rows_after_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- The ids as one array: a statement that removed many events passes each trace once.
    PERFORM quarnvorn.trace_summary_rows_remake(ARRAY(SELECT DISTINCT trace_id FROM removed_events));
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS trace_events_summary_rows_delete ON quarnvorn.trace_events;
CREATE TRIGGER trace_events_summary_rows_delete
AFTER DELETE ON quarnvorn.trace_events REFERENCING OLD TABLE AS removed_events
FOR EACH STATEMENT EXECUTE FUNCTION quarnvorn.trace_events_summary_rows_after_delete();

CREATE OR REPLACE FUNCTION quarnvorn.trace_events_summary_rows_after_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quarnvorn.trace_summary_rows_remake(ARRAY[OLD.trace_id, NEW.trace_id]);
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS trace_events_summary_rows_update ON quarnvorn.trace_events;
CREATE TRIGGER trace_events_summary_rows_update
AFTER UPDATE OF trace_id, ts, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
                signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id
ON quarnvorn.trace_events
FOR EACH ROW EXECUTE FUNCTION quarnvorn.trace_events_summary_rows_after_update();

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
-- the filter and the caller's scope let through. Times are the event rows' own `ts` texts, so text
-- order is time order here as there.
CREATE TABLE IF NOT EXISTS trace_summary_rows (
    row_id INTEGER PRIMARY KEY,
    trace_id TEXT NOT NULL,
    agent_id_hash TEXT,
    agent_name TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    trace_level TEXT NOT NULL,
    signature_verified INTEGER NOT NULL,
    schema_version TEXT,
    cognitive_state TEXT,
    cohort_scope TEXT NOT NULL,
    cohort_target_id TEXT,
    started_at TEXT NOT NULL,
    completed_at TEXT NOT NULL
);

-- A trace's rows, earliest first: the listing's probe for an earlier row of the same trace, and
-- the write that finds the row an ingested event belongs to.
CREATE INDEX IF NOT EXISTS trace_summary_rows_trace ON trace_summary_rows (trace_id, started_at);
-- The listing's walk newest first, and the count's range, with the scope tested from the entry.
CREATE INDEX IF NOT EXISTS trace_summary_rows_listing_order
    ON trace_summary_rows (started_at, trace_id, cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS trace_summary_rows_agent_listing_order
    ON trace_summary_rows (agent_id_hash, started_at, trace_id, cohort_scope, cohort_target_id);

-- The rows of the events stored so far.
INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
                                signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id,
                                started_at, completed_at)
SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
       schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts), MAX(ts)
FROM trace_events
GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
         schema_version, cognitive_state, cohort_scope, cohort_target_id;

-- Whatever removes or changes event rows (an operator's statement, a retention job), the trace's
-- rows are made again from the events it has left: a trace with none left has none.
CREATE TRIGGER IF NOT EXISTS trace_events_summary_rows_delete
AFTER DELETE ON trace_events
BEGIN
    DELETE FROM trace_summary_rows WHERE trace_id = OLD.trace_id;
    INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
                                    trace_level, signature_verified, schema_version, cognitive_state, cohort_scope,
                                    cohort_target_id, started_at, completed_at)
    SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
           schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts), MAX(ts)
    FROM trace_events WHERE trace_id = OLD.trace_id
    GROUP BY agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
             schema_version, cognitive_state, cohort_scope, cohort_target_id;
END;

CREATE TRIGGER IF NOT EXISTS trace_events_summary_rows_update
AFTER UPDATE OF trace_id, ts, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
                signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id ON trace_events
BEGIN
    DELETE FROM trace_summary_rows WHERE trace_id IN (OLD.trace_id, NEW.trace_id);
    INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
                                    trace_level, signature_verified, schema_version, cognitive_state, cohort_scope,
                                    cohort_target_id, started_at, completed_at)
    SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
           schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts), MAX(ts)
    FROM trace_events WHERE trace_id IN (OLD.trace_id, NEW.trace_id)
    GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
             schema_version, cognitive_state, cohort_scope, cohort_target_id;
END;

-- The listing rows of a trace (trace_summary_rows) and of a task (task_summary_rows, and the
-- task_first_rows that follow them) are written by every transaction that changes the trace's or
-- task's events: ingest merges a batch's rows into the stored ones, and a statement that removes or
-- changes events has its triggers make the rows of the traces and tasks it touched again. Two such
-- transactions over one trace must not overlap: a remake that deletes the rows while another one's
-- new rows are not yet committed leaves those rows standing with the other's removed events in
-- them, and an ingest's merge into rows that a remake is replacing waits on them in whatever order
-- the statements meet. So each of them first takes one transaction lock per trace id and per task
-- id it writes rows of (listing_rows_lock below), always in one order, and reads the events only
-- after that: a statement that starts once the lock is granted sees every event and row the
-- previous holder committed.
--
-- The order of the locks, for every caller: the trace ids' locks, then the task ids'; within
-- each kind, first the kind's shared lock (or, for a set of more than 256 ids, its exclusive lock
-- instead, which stands for every id of the kind and keeps the server's lock table small), then
-- one exclusive lock per id, ascending by the id's hash. Ids that share a hash share a lock. The
-- engine's own writers (ingest, erasure, retention) take the locks of all the ids they write before
-- they touch an event row, so none of them ever waits for a lock while holding event rows another
-- of them waits for. A statement beside the engine (an operator's DELETE or UPDATE) takes them
-- from its triggers, after its rows: the rows are made right all the same, and a lock cycle with a
-- concurrent ingest is broken by the server, whose aborted ingest runs again.
--
-- The locks are advisory locks of two int4 keys: (31170, 1) and (31170, 2) the shared or
-- exclusive lock of the trace ids and of the task ids, (31171, hash) a trace id's and (31172,
-- hash) a task id's.
CREATE OR REPLACE FUNCTION quarnvorn.listing_rows_lock(traces TEXT[], tasks TEXT[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    kind INT;
    hashes INT[];
    h INT;
BEGIN
    FOREACH kind IN ARRAY ARRAY[1, 2] LOOP
        hashes := ARRAY(SELECT DISTINCT hashtext(t) FROM unnest(CASE kind WHEN 1 THEN traces ELSE tasks END) AS t
                        WHERE t IS NOT NULL ORDER BY 1);
        CONTINUE WHEN cardinality(hashes) = 0;
        IF cardinality(hashes) > 256 THEN
            PERFORM pg_advisory_xact_lock(31170, kind);
            CONTINUE;
        END IF;
        PERFORM pg_advisory_xact_lock_shared(31170, kind);
        FOREACH h IN ARRAY hashes LOOP
            PERFORM pg_advisory_xact_lock(31170 + kind, h);
        END LOOP;
    END LOOP;
END;
$$;

-- The rows of the given traces, made again from their stored events under the traces' locks: a
-- trace with none left has none. Once the locks are held no other writer has rows of these traces
-- in flight, so the DELETE meets every stored row; a row it could not see (one written past the
-- locks) is given the times the events give, never merged with.
CREATE OR REPLACE FUNCTION quarnvorn.trace_summary_rows_remake(traces TEXT[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quarnvorn.listing_rows_lock(traces, NULL);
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
             schema_version, cognitive_state, cohort_scope, cohort_target_id
    ON CONFLICT (trace_id, listing_key) DO UPDATE SET
        started_at = EXCLUDED.started_at,
        completed_at = EXCLUDED.completed_at;
END;
$$;

-- The rows of the given tasks alike, under the tasks' locks.
CREATE OR REPLACE FUNCTION quarnvorn.task_summary_rows_remake(tasks TEXT[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quarnvorn.listing_rows_lock(NULL, tasks);
    DELETE FROM quarnvorn.task_summary_rows WHERE task_id = ANY(tasks);
    INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope,
        cohort_target_id, listing_key, started_at, completed_at)
    SELECT task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id,
           encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, cohort_scope,
               cohort_target_id)::text, 'UTF8')), 'hex'),
           MIN(ts), MAX(ts)
    FROM quarnvorn.trace_events WHERE task_id = ANY(tasks)
    GROUP BY task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id
    ON CONFLICT (task_id, listing_key) DO UPDATE SET
        started_at = EXCLUDED.started_at,
        completed_at = EXCLUDED.completed_at;
END;
$$;

-- The listing rows' span classes, so that a windowed page finds the rows open at the window's start
-- (begun before it, with events at or after it) by a few index ranges instead of every row begun
-- before it. A row's class is the smallest c with (completed_at - started_at) < 4^c milliseconds,
-- 0 to 20, and 21 for a longer span; a row of class c below 21 that is open at a time T began
-- within 4^c milliseconds before T, so the rows open at T are found in one range of
-- (span_class, started_at) per class, each row then tested on completed_at itself. The class
-- follows its row's times, whoever writes them.

-- The class of one row's span, written once for both tables' generated columns.
CREATE OR REPLACE FUNCTION quarnvorn.listing_span_class(started TIMESTAMPTZ, completed TIMESTAMPTZ)
RETURNS SMALLINT LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT (
    CASE WHEN completed IS NULL THEN 21
        WHEN completed - started < interval '0.001 seconds' THEN 0
        WHEN completed - started < interval '0.004 seconds' THEN 1
        WHEN completed - started < interval '0.016 seconds' THEN 2
        WHEN completed - started < interval '0.064 seconds' THEN 3
        WHEN completed - started < interval '0.256 seconds' THEN 4
        WHEN completed - started < interval '1.024 seconds' THEN 5
        WHEN completed - started < interval '4.096 seconds' THEN 6
        WHEN completed - started < interval '16.384 seconds' THEN 7
        WHEN completed - started < interval '65.536 seconds' THEN 8
        WHEN completed - started < interval '262.144 seconds' THEN 9
        WHEN completed - started < interval '1048.576 seconds' THEN 10
        WHEN completed - started < interval '4194.304 seconds' THEN 11
        WHEN completed - started < interval '16777.216 seconds' THEN 12
        WHEN completed - started < interval '67108.864 seconds' THEN 13
        WHEN completed - started < interval '268435.456 seconds' THEN 14
        WHEN completed - started < interval '1073741.824 seconds' THEN 15
        WHEN completed - started < interval '4294967.296 seconds' THEN 16
        WHEN completed - started < interval '17179869.184 seconds' THEN 17
        WHEN completed - started < interval '68719476.736 seconds' THEN 18
        WHEN completed - started < interval '274877906.944 seconds' THEN 19
        WHEN completed - started < interval '1099511627.776 seconds' THEN 20
        ELSE 21 END
    )::smallint
$$;
ALTER TABLE quarnvorn.trace_summary_rows ADD COLUMN IF NOT EXISTS span_class SMALLINT GENERATED ALWAYS AS (
    quarnvorn.listing_span_class(started_at, completed_at)) STORED;
CREATE INDEX IF NOT EXISTS trace_summary_rows_span_order ON quarnvorn.trace_summary_rows (span_class, started_at);

-- A task's row keeps the last time of its events too: never below its last event (a removed event
-- may leave it above), exact when the row is written.
ALTER TABLE quarnvorn.task_summary_rows ADD COLUMN IF NOT EXISTS completed_at TIMESTAMPTZ;
UPDATE quarnvorn.task_summary_rows AS r SET completed_at = COALESCE((
    SELECT MAX(e.ts) FROM quarnvorn.trace_events AS e
    WHERE e.task_id = r.task_id AND e.agent_id_hash IS NOT DISTINCT FROM r.agent_id_hash
      AND e.agent_name IS NOT DISTINCT FROM r.agent_name
      AND e.deployment_domain IS NOT DISTINCT FROM r.deployment_domain
      AND e.cohort_scope = r.cohort_scope AND e.cohort_target_id IS NOT DISTINCT FROM r.cohort_target_id),
    r.started_at);
ALTER TABLE quarnvorn.task_summary_rows ALTER COLUMN completed_at SET NOT NULL;
ALTER TABLE quarnvorn.task_summary_rows ADD COLUMN IF NOT EXISTS span_class SMALLINT GENERATED ALWAYS AS (
    quarnvorn.listing_span_class(started_at, completed_at)) STORED;
CREATE INDEX IF NOT EXISTS task_summary_rows_span_order ON quarnvorn.task_summary_rows (span_class, started_at);

-- The rows of the given tasks, made again from their stored events with their last times too. A
-- row that an ingest committed after this statement's snapshot (its events unseen here, so the
-- DELETE left it) is merged with, never collided with: its times and those made here both bound
-- stored events of that task and listing key.
CREATE OR REPLACE FUNCTION quarnvorn.task_summary_rows_remake(tasks TEXT[]) RETURNS void
LANGUAGE sql AS $$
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
        started_at = LEAST(quarnvorn.task_summary_rows.started_at, EXCLUDED.started_at),
        completed_at = GREATEST(quarnvorn.task_summary_rows.completed_at, EXCLUDED.completed_at);
$$;

-- The per-trace rows' remake merges with a row an ingest committed after its snapshot, as the task
-- rows' does above.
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
             schema_version, cognitive_state, cohort_scope, cohort_target_id
    ON CONFLICT (trace_id, listing_key) DO UPDATE SET
        started_at = LEAST(quarnvorn.trace_summary_rows.started_at, EXCLUDED.started_at),
        completed_at = GREATEST(quarnvorn.trace_summary_rows.completed_at, EXCLUDED.completed_at);
$$;

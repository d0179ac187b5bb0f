-- Hourly partial sums of per-trace scoring counters, one row per hour and grouping key (agent,
-- deployment domain, cohort scope and target), so that a batch of agents is scored from a few
-- rows per agent. The scoring aggregation folds the newest events in before it reads (from the
-- hour before the last refresh on), under a transaction-level advisory lock so that one
-- connection of all sharing the database refreshes at a time, and replaces a key's counters,
-- never adds to them.
--
-- bucket_start is the UTC hour of the events. The grouping values are stored coalesced ('' for
-- NULL), so that NULL and '' of one hour are one group and one key (one statement never meets a
-- key twice); events without an agent or in the self and family scopes are never folded in.
-- Rates are never stored: the table holds numerators and denominators.
CREATE TABLE IF NOT EXISTS quarnvorn.trace_events_factor_rollup_1h (
    bucket_start TIMESTAMPTZ NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count BIGINT NOT NULL DEFAULT 0,
    csdma_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n BIGINT NOT NULL DEFAULT 0,
    k_eff_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n BIGINT NOT NULL DEFAULT 0,
    override_trace_count BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count BIGINT NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON quarnvorn.trace_events_factor_rollup_1h (bucket_start, COALESCE(agent_id_hash, ''),
        COALESCE(deployment_domain, ''), COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON quarnvorn.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

-- How far the rollup has been brought forward: the newest event `ts` the last completed refresh
-- saw; NULL until a refresh has seen an event.
CREATE TABLE IF NOT EXISTS quarnvorn.trace_events_factor_rollup_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_refreshed_ts TIMESTAMPTZ
);
INSERT INTO quarnvorn.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, NULL)
    ON CONFLICT (id) DO NOTHING;

-- Hourly partial sums of per-trace scoring counters, one row per hour and grouping key (agent,
-- deployment domain, cohort scope and target), so that a batch of agents is scored from a few
-- rows per agent. The scoring aggregation folds the newest events in before it reads (from the
-- hour before the last refresh on) and replaces a key's counters, never adds to them.
--
-- bucket_start is the hour in the trace table's own `ts` form ("+00:00"), so the bucket and the
-- window bounds compare as texts in time order. The grouping values are stored coalesced ('' for
-- NULL), so that NULL and '' of one hour are one group and one key; events without an agent or in
-- the self and family scopes are never folded in. Rates are never stored: the table holds
-- numerators and denominators.
CREATE TABLE IF NOT EXISTS trace_events_factor_rollup_1h (
    bucket_start TEXT NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count INTEGER NOT NULL DEFAULT 0,
    csdma_sum REAL NOT NULL DEFAULT 0,
    csdma_n INTEGER NOT NULL DEFAULT 0,
    k_eff_sum REAL NOT NULL DEFAULT 0,
    k_eff_n INTEGER NOT NULL DEFAULT 0,
    correlation_risk_sum REAL NOT NULL DEFAULT 0,
    correlation_risk_n INTEGER NOT NULL DEFAULT 0,
    override_trace_count INTEGER NOT NULL DEFAULT 0,
    fragility_trace_count INTEGER NOT NULL DEFAULT 0,
    conscience_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    entropy_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    coherence_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    audit_seq_trace_count INTEGER NOT NULL DEFAULT 0,
    audit_sig_trace_count INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON trace_events_factor_rollup_1h (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''),
                                      COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

-- How far the rollup has been brought forward: the newest event `ts` the last completed refresh
-- saw; NULL until a refresh has seen an event.
CREATE TABLE IF NOT EXISTS trace_events_factor_rollup_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_refreshed_ts TEXT
);
INSERT OR IGNORE INTO trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, NULL);

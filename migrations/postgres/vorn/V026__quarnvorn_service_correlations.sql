-- Service correlations: service interactions, metric points, trace spans and log records of the
-- agent occurrences, told apart by correlation_type. Correlation ids compare bytewise
-- (COLLATE "C"), so the listing and its keyset cursor order them as SQLite does. The payloads are
-- json, which keeps each number's text as given; metric_value is an 8-byte float, as the record's
-- value and SQLite's REAL are.
CREATE TABLE IF NOT EXISTS quarnvorn.service_correlations (
    correlation_id TEXT COLLATE "C" PRIMARY KEY,
    service_type TEXT NOT NULL,
    handler_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    request_data JSON,
    response_data JSON,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    correlation_type TEXT NOT NULL DEFAULT 'service_interaction'
        CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    timestamp TIMESTAMPTZ,
    metric_name TEXT,
    metric_value DOUBLE PRECISION,
    log_level TEXT,
    trace_id TEXT,
    span_id TEXT,
    parent_span_id TEXT,
    tags JSON,
    retention_policy TEXT NOT NULL DEFAULT 'raw'
        CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX IF NOT EXISTS service_correlations_service_recency
    ON quarnvorn.service_correlations (agent_occurrence_id, service_type, updated_at DESC);
CREATE INDEX IF NOT EXISTS service_correlations_type_time
    ON quarnvorn.service_correlations (correlation_type, timestamp DESC);
CREATE INDEX IF NOT EXISTS service_correlations_trace_id
    ON quarnvorn.service_correlations (trace_id) WHERE trace_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_parent_span
    ON quarnvorn.service_correlations (parent_span_id) WHERE parent_span_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_metric_time
    ON quarnvorn.service_correlations (metric_name, timestamp DESC) WHERE metric_name IS NOT NULL;

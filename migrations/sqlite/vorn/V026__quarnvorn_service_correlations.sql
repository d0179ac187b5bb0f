-- Service correlations: service interactions, metric points, trace spans and log records of the
-- agent occurrences, told apart by correlation_type. Times are RFC 3339 text in UTC with six
-- fraction digits and "Z", so text order is time order. The JSON payloads are text kept as given.
CREATE TABLE IF NOT EXISTS quarnvorn_service_correlations (
    correlation_id TEXT PRIMARY KEY,
    service_type TEXT NOT NULL,
    handler_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    request_data TEXT,
    response_data TEXT,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    correlation_type TEXT NOT NULL DEFAULT 'service_interaction'
        CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    timestamp TEXT,
    metric_name TEXT,
    metric_value REAL,
    log_level TEXT,
    trace_id TEXT,
    span_id TEXT,
    parent_span_id TEXT,
    tags TEXT,
    retention_policy TEXT NOT NULL DEFAULT 'raw'
        CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX IF NOT EXISTS service_correlations_service_recency
    ON quarnvorn_service_correlations (agent_occurrence_id, service_type, updated_at DESC);
CREATE INDEX IF NOT EXISTS service_correlations_type_time
    ON quarnvorn_service_correlations (correlation_type, timestamp DESC);
CREATE INDEX IF NOT EXISTS service_correlations_trace_id
    ON quarnvorn_service_correlations (trace_id) WHERE trace_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_parent_span
    ON quarnvorn_service_correlations (parent_span_id) WHERE parent_span_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_metric_time
    ON quarnvorn_service_correlations (metric_name, timestamp DESC) WHERE metric_name IS NOT NULL;

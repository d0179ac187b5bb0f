-- Telemetry observations and the consolidation locks. Times are RFC 3339 text in UTC with six
-- fraction digits and "Z", the column defaults included, so text order is time order; metric_id is
-- the lower-case hyphenated text of a UUID, so one UUID is one key.
CREATE TABLE IF NOT EXISTS quarngraph_telemetry_metrics (
    metric_id TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value REAL NOT NULL,
    labels TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z')
);

CREATE INDEX IF NOT EXISTS telemetry_window ON quarngraph_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON quarngraph_telemetry_metrics (expires_at);

-- One row per (period_start, tenant_id) while a consolidation of that window runs; a row older
-- than the stale age is taken over by the next caller.
CREATE TABLE IF NOT EXISTS quarngraph_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON quarngraph_consolidation_locks (locked_at);

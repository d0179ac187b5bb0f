-- Telemetry observations and the consolidation locks.
CREATE SCHEMA IF NOT EXISTS quarngraph;

CREATE TABLE IF NOT EXISTS quarngraph.telemetry_metrics (
    metric_id UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    labels JSONB NOT NULL DEFAULT '{}'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS telemetry_window ON quarngraph.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON quarngraph.telemetry_metrics (expires_at);

-- One row per (period_start, tenant_id) while a consolidation of that window runs; a row older
-- than the stale age is taken over by the next caller.
CREATE TABLE IF NOT EXISTS quarngraph.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end TIMESTAMPTZ NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON quarngraph.consolidation_locks (locked_at);

-- Indexes that keep the telemetry listings and the summary reads O(page): the observation listing
-- without a metric name and with one, in its (observed_at, metric_id) order; the summaries of one
-- level and tenant by period start (range reads and the higher-level rollups) and by period end
-- (pruning); the typed summaries of one kind, level and tenant by period start. Summary times in
-- the six-digit form of V019.
CREATE INDEX IF NOT EXISTS telemetry_tenant_recency ON quarngraph.telemetry_metrics (tenant_id, observed_at, metric_id);
CREATE INDEX IF NOT EXISTS telemetry_tenant_metric_recency
    ON quarngraph.telemetry_metrics (tenant_id, metric_name, observed_at, metric_id);

CREATE INDEX IF NOT EXISTS tsdb_summary_level_tenant_period ON quarngraph.nodes (
    consolidation_level, (attributes->>'tenant_id'), (left(attributes->>'period_start', 19) || '.' || rpad(CASE WHEN substr(attributes->>'period_start', 20, 1) = '.' THEN rtrim(substr(attributes->>'period_start', 21), 'Z') ELSE '' END, 6, '0') || 'Z') COLLATE "C",
    (attributes->>'metric_name'))
    WHERE node_type = 'tsdb_summary';
CREATE INDEX IF NOT EXISTS tsdb_summary_level_tenant_end ON quarngraph.nodes (
    consolidation_level, (attributes->>'tenant_id'), (left(attributes->>'period_end', 19) || '.' || rpad(CASE WHEN substr(attributes->>'period_end', 20, 1) = '.' THEN rtrim(substr(attributes->>'period_end', 21), 'Z') ELSE '' END, 6, '0') || 'Z') COLLATE "C")
    WHERE node_type = 'tsdb_summary';
CREATE INDEX IF NOT EXISTS tsdb_typed_summary_period ON quarngraph.nodes (
    node_type, consolidation_level, (attributes->>'tenant_id'), (left(attributes->>'period_start', 19) || '.' || rpad(CASE WHEN substr(attributes->>'period_start', 20, 1) = '.' THEN rtrim(substr(attributes->>'period_start', 21), 'Z') ELSE '' END, 6, '0') || 'Z') COLLATE "C")
    WHERE node_type IN ('task_summary', 'conversation_summary', 'trace_summary', 'audit_summary');

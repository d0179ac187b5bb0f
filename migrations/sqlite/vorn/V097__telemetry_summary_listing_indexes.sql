-- Indexes that keep the telemetry listings and the summary reads O(page): the observation listing
-- without a metric name and with one, in its (observed_at, metric_id) order; the summaries of one
-- level and tenant by period start (range reads and the higher-level rollups) and by period end
-- (pruning); the typed summaries of one kind, level and tenant by period start. Summary times in
-- the six-digit form of V019.
CREATE INDEX IF NOT EXISTS telemetry_tenant_recency ON quarngraph_telemetry_metrics (tenant_id, observed_at, metric_id);
CREATE INDEX IF NOT EXISTS telemetry_tenant_metric_recency
    ON quarngraph_telemetry_metrics (tenant_id, metric_name, observed_at, metric_id);

CREATE INDEX IF NOT EXISTS tsdb_summary_level_tenant_period ON quarngraph_nodes (
    consolidation_level, json_extract(attributes, '$.tenant_id'), (substr(json_extract(attributes, '$.period_start'), 1, 19) || '.' || substr(CASE WHEN substr(json_extract(attributes, '$.period_start'), 20, 1) = '.' THEN rtrim(substr(json_extract(attributes, '$.period_start'), 21), 'Z') ELSE '' END || '000000', 1, 6) || 'Z'), json_extract(attributes, '$.metric_name'))
    WHERE node_type = 'tsdb_summary';
CREATE INDEX IF NOT EXISTS tsdb_summary_level_tenant_end ON quarngraph_nodes (
    consolidation_level, json_extract(attributes, '$.tenant_id'), (substr(json_extract(attributes, '$.period_end'), 1, 19) || '.' || substr(CASE WHEN substr(json_extract(attributes, '$.period_end'), 20, 1) = '.' THEN rtrim(substr(json_extract(attributes, '$.period_end'), 21), 'Z') ELSE '' END || '000000', 1, 6) || 'Z'))
    WHERE node_type = 'tsdb_summary';
CREATE INDEX IF NOT EXISTS tsdb_typed_summary_period ON quarngraph_nodes (
    node_type, consolidation_level, json_extract(attributes, '$.tenant_id'), (substr(json_extract(attributes, '$.period_start'), 1, 19) || '.' || substr(CASE WHEN substr(json_extract(attributes, '$.period_start'), 20, 1) = '.' THEN rtrim(substr(json_extract(attributes, '$.period_start'), 21), 'Z') ELSE '' END || '000000', 1, 6) || 'Z'))
    WHERE node_type IN ('task_summary', 'conversation_summary', 'trace_summary', 'audit_summary');

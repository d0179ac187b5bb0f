-- The consolidation level of a summary node, and the index of the summary lookups by level,
-- metric, tenant and period start. A summary time is compared in the form its attribute text
-- takes once its fraction is written with six digits ("YYYY-MM-DDTHH:MM:SS.ffffffZ"): every
-- summary writer stores UTC texts ending in "Z" with 0, 3 or 6 fraction digits, and in that form
-- text order is time order to the microsecond. The statements use the same expression.
ALTER TABLE quarngraph_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic'
    CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON quarngraph_nodes (
    node_type, consolidation_level, json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.tenant_id'),
    (substr(json_extract(attributes, '$.period_start'), 1, 19) || '.' || substr(CASE WHEN substr(json_extract(attributes, '$.period_start'), 20, 1) = '.' THEN rtrim(substr(json_extract(attributes, '$.period_start'), 21), 'Z') ELSE '' END || '000000', 1, 6) || 'Z'))
    WHERE node_type = 'tsdb_summary';

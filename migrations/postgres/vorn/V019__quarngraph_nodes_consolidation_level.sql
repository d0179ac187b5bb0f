-- The consolidation level of a summary node, and the index of the summary lookups by level,
-- metric, tenant and period start. A summary time is compared in the form its attribute text
-- takes once its fraction is written with six digits ("YYYY-MM-DDTHH:MM:SS.ffffffZ"): every
-- summary writer stores UTC texts ending in "Z" with 0, 3 or 6 fraction digits, and in that form
-- text order is time order to the microsecond (a cast to timestamptz could not be indexed). The
-- statements use the same expression.
ALTER TABLE quarngraph.nodes ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
    CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON quarngraph.nodes (
    node_type, consolidation_level, (attributes->>'metric_name'), (attributes->>'tenant_id'),
    (left(attributes->>'period_start', 19) || '.' || rpad(CASE WHEN substr(attributes->>'period_start', 20, 1) = '.' THEN rtrim(substr(attributes->>'period_start', 21), 'Z') ELSE '' END, 6, '0') || 'Z') COLLATE "C")
    WHERE node_type = 'tsdb_summary';

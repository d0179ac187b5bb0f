-- Within one agent occurrence, at most one task carries a given correlation value in its context.
-- The key is the typed JSON value: the JSON type class beside the extracted value, so 42 and "42",
-- true and 1, or ["a"] and the string "[\"a\"]" never collide. A JSON null extracts as NULL and
-- is left out.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON quarnvorn_tasks (agent_occurrence_id,
        (CASE json_type(context_json, '$.correlation_id') WHEN 'integer' THEN 'number' WHEN 'real' THEN 'number'
             ELSE json_type(context_json, '$.correlation_id') END),
        json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;

-- Within one agent occurrence, at most one task carries a given correlation value in its context.
-- The key is the typed JSON value (42 and "42" differ), and a JSON null is left out, as SQLite's
-- index does.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON quarnvorn.tasks (agent_occurrence_id, (context_json -> 'correlation_id'))
    WHERE context_json IS NOT NULL AND context_json -> 'correlation_id' IS NOT NULL
      AND jsonb_typeof(context_json -> 'correlation_id') <> 'null';

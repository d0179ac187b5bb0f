-- The indexes of the corpus listings, and the parent events of the LLM calls stored before ingest
-- linked them.
--
-- A task page walks the events newest first (trace_events_listing_order) and probes each task's
-- earlier rows by (task_id, ts); the scope columns ride along so that the probe tests the caller's
-- scope from the index entry. An LLM-call page walks (ts, trace_id, attempt_index) newest first.
CREATE INDEX IF NOT EXISTS trace_events_task_ts ON trace_events (task_id, ts, cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_listing_order ON trace_llm_calls (ts, trace_id, attempt_index);

-- A call's parent is the event during which it was made: the lowest event of its trace and thought
-- with its parent type and attempt index, else (no such event, or a call of type LLM_CALL) its own
-- LLM_CALL event, found by its time. A stored call names no agent, so a parent is taken only where
-- the matching events belong to one agent; the rest stay NULL, lest a call be read in another
-- agent's scope.
UPDATE trace_llm_calls SET parent_event_id = CASE
    WHEN parent_event_type IS NOT NULL AND parent_event_type <> 'LLM_CALL' AND EXISTS (
        SELECT 1 FROM trace_events AS e WHERE e.trace_id = trace_llm_calls.trace_id
          AND e.thought_id = trace_llm_calls.thought_id AND e.event_type = trace_llm_calls.parent_event_type
          AND e.attempt_index = trace_llm_calls.parent_attempt_index)
    THEN (SELECT CASE WHEN COUNT(DISTINCT e.agent_id_hash) = 1 AND COUNT(e.agent_id_hash) = COUNT(*)
                      THEN MIN(e.event_id) END
          FROM trace_events AS e WHERE e.trace_id = trace_llm_calls.trace_id
            AND e.thought_id = trace_llm_calls.thought_id AND e.event_type = trace_llm_calls.parent_event_type
            AND e.attempt_index = trace_llm_calls.parent_attempt_index)
    ELSE (SELECT CASE WHEN COUNT(*) = 1 AND COUNT(e.agent_id_hash) = 1 THEN MIN(e.event_id) END
          FROM trace_events AS e WHERE e.trace_id = trace_llm_calls.trace_id
            AND e.thought_id = trace_llm_calls.thought_id AND e.event_type = 'LLM_CALL'
            AND e.ts = trace_llm_calls.ts)
END
WHERE parent_event_id IS NULL;

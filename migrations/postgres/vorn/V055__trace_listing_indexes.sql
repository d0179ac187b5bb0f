-- Indexes for the trace summary listing and the trace count, so that a page reads about one page
-- of rows and a count reads one index range.
--
-- A summary page walks (ts, trace_id bytewise) newest first and stops after its page; the scope
-- columns ride along so that the caller's scope is tested from the index entry. With an agent
-- filter the walk runs inside the agent's range; this index replaces trace_events_agenthash_ts,
-- its prefix. A count reads the same ranges.
CREATE INDEX IF NOT EXISTS trace_events_listing_order
    ON quarnvorn.trace_events (ts, trace_id COLLATE "C") INCLUDE (cohort_scope, cohort_target_id);
CREATE INDEX IF NOT EXISTS trace_events_agent_listing_order
    ON quarnvorn.trace_events (agent_id_hash, ts, trace_id COLLATE "C") INCLUDE (cohort_scope, cohort_target_id);
DROP INDEX IF EXISTS quarnvorn.trace_events_agenthash_ts;

-- Continuity awareness: one row per agent shutdown, written once, whose reactivation count grows
-- later. Times are RFC 3339 text in UTC with six fraction digits, so text order is time order; the
-- JSON columns are compact text. The preserved state's graph node is a foreign key, checked at each
-- statement. The indexes end in id, the newest-first reads' tie-break.
CREATE TABLE IF NOT EXISTS quarnvorn_continuity_awareness (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    shutdown_timestamp TEXT NOT NULL,
    is_terminal INTEGER NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TEXT,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks TEXT,
    reactivation_instructions TEXT,
    deferred_goals TEXT,
    preservation_node_id TEXT NOT NULL,
    preservation_scope TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    FOREIGN KEY (preservation_node_id, preservation_scope) REFERENCES quarngraph_nodes (node_id, scope)
);

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON quarnvorn_continuity_awareness (agent_id, shutdown_timestamp DESC, id DESC);
CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON quarnvorn_continuity_awareness (agent_id, shutdown_timestamp DESC, id DESC) WHERE is_terminal = 0;

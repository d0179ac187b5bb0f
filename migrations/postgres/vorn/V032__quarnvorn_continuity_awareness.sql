-- Continuity awareness: one row per agent shutdown, written once, whose reactivation count grows
-- later. Ids compare bytewise (COLLATE "C") as on SQLite; the JSON columns are json, which keeps
-- the exact text. The preserved state's graph node is a foreign key, checked at commit. The indexes
-- end in id, the newest-first reads' tie-break.
CREATE TABLE IF NOT EXISTS quarnvorn.continuity_awareness (
    id TEXT COLLATE "C" PRIMARY KEY,
    agent_id TEXT COLLATE "C" NOT NULL,
    shutdown_timestamp TIMESTAMPTZ NOT NULL,
    is_terminal BOOLEAN NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TIMESTAMPTZ,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks JSON,
    reactivation_instructions TEXT,
    deferred_goals JSON,
    preservation_node_id TEXT COLLATE "C" NOT NULL,
    preservation_scope TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES quarngraph.nodes (node_id, scope) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON quarnvorn.continuity_awareness (agent_id, shutdown_timestamp DESC, id DESC);
CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON quarnvorn.continuity_awareness (agent_id, shutdown_timestamp DESC, id DESC) WHERE is_terminal = FALSE;

COMMENT ON TABLE quarnvorn.continuity_awareness IS
    'Shutdown records of agents, written once; the latest non-terminal one counts reactivations.';

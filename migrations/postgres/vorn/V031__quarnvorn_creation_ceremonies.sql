-- Creation ceremonies: the record of each agent creation, written once, whose status may be set
-- later. Ids compare bytewise (COLLATE "C") as on SQLite. The listings' indexes end in
-- ceremony_id, the order's tie-break, so a page reads only its own rows.
CREATE TABLE IF NOT EXISTS quarnvorn.creation_ceremonies (
    ceremony_id TEXT COLLATE "C" PRIMARY KEY,
    timestamp TIMESTAMPTZ NOT NULL,
    creator_agent_id TEXT COLLATE "C" NOT NULL,
    creator_human_id TEXT COLLATE "C" NOT NULL,
    wise_authority_id TEXT COLLATE "C" NOT NULL,
    new_agent_id TEXT COLLATE "C" NOT NULL,
    new_agent_name TEXT NOT NULL,
    new_agent_purpose TEXT NOT NULL,
    new_agent_description TEXT,
    creation_justification TEXT NOT NULL,
    expected_capabilities TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash TEXT,
    ceremony_status TEXT NOT NULL
        CHECK (ceremony_status IN ('pending', 'in_progress', 'completed', 'failed', 'revoked'))
);

CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent ON quarnvorn.creation_ceremonies (new_agent_id);
CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON quarnvorn.creation_ceremonies (creator_agent_id, timestamp DESC, ceremony_id DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON quarnvorn.creation_ceremonies (wise_authority_id, timestamp DESC, ceremony_id DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON quarnvorn.creation_ceremonies (timestamp DESC, ceremony_id DESC);

COMMENT ON TABLE quarnvorn.creation_ceremonies IS
    'Creation ceremonies of agents, written once; identities are recorded as given, not verified.';

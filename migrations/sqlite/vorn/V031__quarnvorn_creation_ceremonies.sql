-- Creation ceremonies: the record of each agent creation, written once, whose status may be set
-- later. The timestamp is RFC 3339 text in UTC with six fraction digits, so text order is time
-- order. The listings' indexes end in ceremony_id, the order's tie-break, so a page reads only its
-- own rows.
CREATE TABLE IF NOT EXISTS quarnvorn_creation_ceremonies (
    ceremony_id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    creator_agent_id TEXT NOT NULL,
    creator_human_id TEXT NOT NULL,
    wise_authority_id TEXT NOT NULL,
    new_agent_id TEXT NOT NULL,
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

CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent ON quarnvorn_creation_ceremonies (new_agent_id);
CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON quarnvorn_creation_ceremonies (creator_agent_id, timestamp DESC, ceremony_id DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON quarnvorn_creation_ceremonies (wise_authority_id, timestamp DESC, ceremony_id DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON quarnvorn_creation_ceremonies (timestamp DESC, ceremony_id DESC);

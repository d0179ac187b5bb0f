-- Signed agent reasoning traces as ingest flattens them: one trace_events row per trace component,
-- one trace_llm_calls row per language-model call a trace reports.
--
-- Times are RFC 3339 text in UTC with the offset "+00:00" and a fraction only when needed, so one
-- instant always has one text (the de-duplication key compares it) and text order is time order.
-- A trace event is stored once: the ingest insert skips a row whose (agent_id_hash, trace_id,
-- thought_id, event_type, attempt_index, ts) is already present (trace_events_dedup).
-- verification_source says who verified the trace's signature: 'dizoziz' (this engine) or 'edge'
-- (an upstream verifier the caller vouched for).
CREATE TABLE IF NOT EXISTS trace_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload TEXT NOT NULL,
    cost_llm_calls INTEGER,
    cost_tokens INTEGER,
    cost_usd REAL,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    schema_version TEXT,
    pii_scrubbed INTEGER NOT NULL DEFAULT 0,
    audit_sequence_number INTEGER,
    audit_entry_hash TEXT,
    audit_signature TEXT,
    original_content_hash TEXT,
    scrub_signature TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    agent_role TEXT,
    agent_template TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    deployment_region TEXT,
    deployment_trust_mode TEXT,
    verification_source TEXT NOT NULL DEFAULT 'dizoziz'
        CHECK (verification_source IN ('dizoziz', 'edge')),
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    cohort_target_id TEXT,
    signature_ml_dsa_65 TEXT,
    pubkey_ml_dsa_65 TEXT,
    pqc_key_id TEXT
);

-- The conflict target of the ingest insert; its (agent_id_hash, trace_id, thought_id) prefix also
-- serves the feature write-back of one agent's trace.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
CREATE INDEX IF NOT EXISTS trace_events_trace_ts ON trace_events (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_thought ON trace_events (thought_id, trace_id);
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON trace_events (agent_id_hash, ts);

-- The cohort scope is a closed set; SQLite cannot add a table CHECK later, so triggers carry it.
CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_ins
BEFORE INSERT ON trace_events
WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_upd
BEFORE UPDATE OF cohort_scope ON trace_events
WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

-- Appended on every ingest of a call: there is no unique key over the written columns.
CREATE TABLE IF NOT EXISTS trace_llm_calls (
    call_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id INTEGER,
    parent_event_type TEXT,
    parent_attempt_index INTEGER,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    duration_ms REAL,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    prompt_bytes INTEGER,
    completion_bytes INTEGER,
    cost_usd REAL,
    status TEXT,
    error_class TEXT,
    attempt_count INTEGER,
    retry_count INTEGER,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_trace ON trace_llm_calls (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_thought ON trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent ON trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts ON trace_llm_calls (model, ts DESC);
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts ON trace_llm_calls (status, ts DESC)
    WHERE status <> 'ok';

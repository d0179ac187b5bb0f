-- Signed agent reasoning traces as ingest flattens them: one trace_events row per trace component,
-- one trace_llm_calls row per language-model call a trace reports.
--
-- A trace event is stored once: the ingest insert skips a row whose (agent_id_hash, trace_id,
-- thought_id, event_type, attempt_index, ts) is already present (trace_events_dedup).
-- verification_source says who verified the trace's signature: 'dizoziz' (this engine) or 'edge'
-- (an upstream verifier the caller vouched for).
CREATE SCHEMA IF NOT EXISTS quarnvorn;

CREATE TABLE IF NOT EXISTS quarnvorn.trace_events (
    event_id BIGSERIAL NOT NULL,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INT NOT NULL DEFAULT 0,
    ts TIMESTAMPTZ NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload JSONB NOT NULL,
    cost_llm_calls INT,
    cost_tokens INT,
    cost_usd DOUBLE PRECISION,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    schema_version TEXT,
    pii_scrubbed BOOLEAN NOT NULL DEFAULT FALSE,
    audit_sequence_number BIGINT,
    audit_entry_hash TEXT,
    audit_signature TEXT,
    original_content_hash TEXT,
    scrub_signature TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    agent_role TEXT,
    agent_template TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    deployment_region TEXT,
    deployment_trust_mode TEXT,
    verification_source TEXT NOT NULL DEFAULT 'dizoziz',
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    cohort_target_id TEXT,
    signature_ml_dsa_65 TEXT,
    pubkey_ml_dsa_65 TEXT,
    pqc_key_id TEXT,
    PRIMARY KEY (event_id, ts),
    CONSTRAINT trace_events_verification_source_check
        CHECK (verification_source IN ('dizoziz', 'edge')),
    CONSTRAINT trace_events_cohort_scope_closed_set
        CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'))
);

-- The conflict target of the ingest insert; its (agent_id_hash, trace_id, thought_id) prefix also
-- serves the feature write-back of one agent's trace.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON quarnvorn.trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
CREATE INDEX IF NOT EXISTS trace_events_trace_ts ON quarnvorn.trace_events (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_thought ON quarnvorn.trace_events (thought_id, trace_id);
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON quarnvorn.trace_events (agent_id_hash, ts);

-- Appended on every ingest of a call: there is no unique key over the written columns.
CREATE TABLE IF NOT EXISTS quarnvorn.trace_llm_calls (
    call_id BIGSERIAL NOT NULL,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id BIGINT,
    parent_event_type TEXT,
    parent_attempt_index INT,
    attempt_index INT NOT NULL DEFAULT 0,
    ts TIMESTAMPTZ NOT NULL,
    duration_ms DOUBLE PRECISION,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INT,
    completion_tokens INT,
    prompt_bytes INT,
    completion_bytes INT,
    cost_usd DOUBLE PRECISION,
    status TEXT,
    error_class TEXT,
    attempt_count INT,
    retry_count INT,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT,
    PRIMARY KEY (call_id, ts)
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_trace ON quarnvorn.trace_llm_calls (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_thought ON quarnvorn.trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent ON quarnvorn.trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts ON quarnvorn.trace_llm_calls (model, ts DESC);
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts ON quarnvorn.trace_llm_calls (status, ts DESC)
    WHERE status <> 'ok';

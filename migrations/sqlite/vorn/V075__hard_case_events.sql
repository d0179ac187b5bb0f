-- Cases the directory could not settle by rule. The event id is derived from the case, so
-- recording the same case again leaves one row.
CREATE TABLE IF NOT EXISTS hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail TEXT NOT NULL DEFAULT '{}',
    emitted_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time ON hard_case_events (kind, emitted_at);
CREATE INDEX IF NOT EXISTS hard_case_events_by_target ON hard_case_events (target_key_id);

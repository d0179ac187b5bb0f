-- Forensic columns of an incident (where and how it was raised, its impact and urgency), and the
-- wider vocabularies: the severities low, medium and high, and the state recurring (an open
-- incident with an identified pattern, so active like open and investigating).
ALTER TABLE quarnvorn.incident_records
    ADD COLUMN IF NOT EXISTS incident_type TEXT,
    ADD COLUMN IF NOT EXISTS source_component TEXT,
    ADD COLUMN IF NOT EXISTS handler_name TEXT,
    ADD COLUMN IF NOT EXISTS exception_type TEXT,
    ADD COLUMN IF NOT EXISTS stack_trace TEXT,
    ADD COLUMN IF NOT EXISTS filename TEXT,
    ADD COLUMN IF NOT EXISTS line_number INTEGER,
    ADD COLUMN IF NOT EXISTS function_name TEXT,
    ADD COLUMN IF NOT EXISTS impact TEXT,
    ADD COLUMN IF NOT EXISTS urgency TEXT,
    ADD COLUMN IF NOT EXISTS detection_method TEXT;

COMMENT ON COLUMN quarnvorn.incident_records.incident_type IS 'Free incident type, for example ERROR, WARNING or EXCEPTION';

ALTER TABLE quarnvorn.incident_records DROP CONSTRAINT IF EXISTS incident_records_severity_check;
ALTER TABLE quarnvorn.incident_records ADD CONSTRAINT incident_records_severity_check
    CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'));
ALTER TABLE quarnvorn.incident_records DROP CONSTRAINT IF EXISTS incident_records_state_check;
ALTER TABLE quarnvorn.incident_records ADD CONSTRAINT incident_records_state_check
    CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'));

DROP INDEX IF EXISTS quarnvorn.incident_open_recent;
CREATE INDEX IF NOT EXISTS incident_open_recent ON quarnvorn.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
CREATE INDEX IF NOT EXISTS incident_records_filename_line ON quarnvorn.incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX IF NOT EXISTS incident_records_source_component ON quarnvorn.incident_records (source_component)
    WHERE source_component IS NOT NULL;

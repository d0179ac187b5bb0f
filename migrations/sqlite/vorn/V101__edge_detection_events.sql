-- Edge detection verdicts that transport-side detectors raise about a federation key, stored as
-- the producer supplied them (its signature is its own claim, never checked here). Detection ids
-- are lower-case hyphenated UUID text, instants RFC 3339 in UTC with "+00:00" (text order is time
-- order), evidence compact JSON text. The vocabularies are the PostgreSQL table's, so both
-- backends refuse alike. The listing reads tenant, then observed_at, then detection_id ascending,
-- and each index holds that order behind its filter's key, so a page reads its rows in order.
CREATE TABLE IF NOT EXISTS edge_detection_events (
    detection_id       TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL,
    subject_key_id     TEXT NOT NULL REFERENCES federation_keys (key_id),
    observed_at        TEXT NOT NULL,
    evidence           TEXT NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    dizoziz_row_hash   TEXT NOT NULL,
    CONSTRAINT edge_detection_events_detector_kind_known
        CHECK (detector_kind IN ('unconsented_external_probe', 'excessive_recursion', 'consent_gate_leak')),
    CONSTRAINT edge_detection_events_severity_known CHECK (severity IN ('info', 'warn', 'block')),
    CONSTRAINT edge_detection_events_signature_verified_bool CHECK (signature_verified IN (0, 1))
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON edge_detection_events (tenant_id, observed_at, detection_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON edge_detection_events (subject_key_id, tenant_id, observed_at, detection_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind
    ON edge_detection_events (detector_kind, tenant_id, observed_at, detection_id);

-- Edge detection verdicts that transport-side detectors raise about a federation key, stored as
-- the producer supplied them (its signature is its own claim, never checked here). Texts compare
-- bytewise (COLLATE "C") so the listing's order is SQLite's; the listing reads tenant, then
-- observed_at, then detection_id ascending, and each index holds that order behind its filter's
-- key, so a page reads its rows in order.
CREATE TABLE IF NOT EXISTS quarnvorn.edge_detection_events (
    detection_id       UUID PRIMARY KEY,
    tenant_id          TEXT COLLATE "C" NOT NULL,
    detector_kind      TEXT COLLATE "C" NOT NULL,
    subject_key_id     TEXT COLLATE "C" NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    observed_at        TIMESTAMPTZ NOT NULL,
    evidence           JSON NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    dizoziz_row_hash   TEXT NOT NULL,
    CONSTRAINT edge_detection_events_detector_kind_known
        CHECK (detector_kind IN ('unconsented_external_probe', 'excessive_recursion', 'consent_gate_leak')),
    CONSTRAINT edge_detection_events_severity_known CHECK (severity IN ('info', 'warn', 'block'))
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON quarnvorn.edge_detection_events (tenant_id, observed_at, detection_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON quarnvorn.edge_detection_events (subject_key_id, tenant_id, observed_at, detection_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind
    ON quarnvorn.edge_detection_events (detector_kind, tenant_id, observed_at, detection_id);

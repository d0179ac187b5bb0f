-- The trace erasure keeps a detection row as a tombstone: its trace linkage (trace_id, body_sha256,
-- canonical_bytes) is cleared and erased_at records when. SQLite cannot drop NOT NULL in place, so
-- the table is rebuilt with the same checks and indexes. Listings leave tombstones out.
CREATE TABLE quarnvorn_derived_detection_events_v080 (
    detection_id                TEXT PRIMARY KEY,
    trace_id                    TEXT,
    body_sha256                 BLOB,
    detector                    TEXT NOT NULL,
    severity                    TEXT NOT NULL,
    cohort_cell                 TEXT NOT NULL,
    conformity_variant          TEXT NOT NULL,
    conformity_payload          TEXT NOT NULL,
    vorn_core_version           TEXT NOT NULL,
    rizuror_calibration_version INTEGER NOT NULL,
    canonical_bytes             BLOB,
    ed25519_sig                 BLOB NOT NULL,
    ml_dsa_65_sig               BLOB NOT NULL,
    signing_key_id              TEXT NOT NULL,
    ts                          TEXT NOT NULL,
    erased_at                   TEXT,
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known
        CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)
);

INSERT INTO quarnvorn_derived_detection_events_v080 (detection_id, trace_id, body_sha256, detector, severity,
    cohort_cell, conformity_variant, conformity_payload, vorn_core_version, rizuror_calibration_version,
    canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts)
SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload,
    vorn_core_version, rizuror_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts
FROM quarnvorn_derived_detection_events;

DROP TABLE quarnvorn_derived_detection_events;
ALTER TABLE quarnvorn_derived_detection_events_v080 RENAME TO quarnvorn_derived_detection_events;

CREATE INDEX IF NOT EXISTS detection_events_ts ON quarnvorn_derived_detection_events (ts DESC, detection_id DESC);
CREATE INDEX IF NOT EXISTS detection_events_trace_id
    ON quarnvorn_derived_detection_events (trace_id, ts DESC, detection_id DESC);
CREATE INDEX IF NOT EXISTS detection_events_body_sha256 ON quarnvorn_derived_detection_events (body_sha256);
CREATE INDEX IF NOT EXISTS detection_events_detector_ts
    ON quarnvorn_derived_detection_events (detector, ts DESC, detection_id DESC);
CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON quarnvorn_derived_detection_events (erased_at) WHERE erased_at IS NOT NULL;

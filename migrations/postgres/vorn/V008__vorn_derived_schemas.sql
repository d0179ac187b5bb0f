-- Derived detection records handed back by the analytics consumer: hybrid-signed detection events
-- and calibration bundles. The free-form JSON members are `json`, not `jsonb`, so that a value
-- comes back as the text that was stored (1E3 stays 1E3), alike with SQLite.
CREATE SCHEMA IF NOT EXISTS quarnvorn_derived;

CREATE TABLE IF NOT EXISTS quarnvorn_derived.detection_events (
    detection_id                UUID PRIMARY KEY,
    trace_id                    TEXT NOT NULL,
    body_sha256                 BYTEA NOT NULL,
    detector                    TEXT NOT NULL,
    severity                    TEXT NOT NULL,
    cohort_cell                 JSON NOT NULL,
    conformity_variant          TEXT NOT NULL,
    conformity_payload          JSON NOT NULL,
    vorn_core_version           TEXT NOT NULL,
    rizuror_calibration_version INTEGER NOT NULL,
    canonical_bytes             BYTEA NOT NULL,
    ed25519_sig                 BYTEA NOT NULL,
    ml_dsa_65_sig               BYTEA NOT NULL,
    signing_key_id              TEXT NOT NULL,
    ts                          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known
        CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (octet_length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (octet_length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (octet_length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded
        CHECK (octet_length(canonical_bytes) BETWEEN 1 AND 1048576)
);

-- The listing reads newest `ts` first, equal instants by `detection_id` descending; each filter's
-- index holds that order behind its key, so a page reads its rows in order.
CREATE INDEX IF NOT EXISTS detection_events_ts ON quarnvorn_derived.detection_events (ts DESC, detection_id DESC);
CREATE INDEX IF NOT EXISTS detection_events_trace_id
    ON quarnvorn_derived.detection_events (trace_id, ts DESC, detection_id DESC);
CREATE INDEX IF NOT EXISTS detection_events_body_sha256 ON quarnvorn_derived.detection_events (body_sha256);
CREATE INDEX IF NOT EXISTS detection_events_detector_ts
    ON quarnvorn_derived.detection_events (detector, ts DESC, detection_id DESC);

CREATE TABLE IF NOT EXISTS quarnvorn_derived.calibration_bundles (
    rizuror_calibration_version INTEGER PRIMARY KEY,
    projection_version          TEXT NOT NULL,
    calibrated_at               TIMESTAMPTZ NOT NULL,
    calibration_corpus_sha256   TEXT NOT NULL,
    calibration_corpus_n        INTEGER NOT NULL,
    sample_size_gate            INTEGER NOT NULL,
    manifold_threshold_global   REAL NOT NULL,
    projection_metadata         JSON NOT NULL,
    cohort_centroids            JSON NOT NULL,
    is_current                  BOOLEAN NOT NULL DEFAULT FALSE,
    canonical_bytes             BYTEA NOT NULL,
    ed25519_sig                 BYTEA NOT NULL,
    ml_dsa_65_sig               BYTEA NOT NULL,
    signing_key_id              TEXT NOT NULL,
    inserted_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT calibration_bundles_corpus_n_positive CHECK (calibration_corpus_n > 0),
    CONSTRAINT calibration_bundles_sample_size_gate_positive CHECK (sample_size_gate > 0),
    CONSTRAINT calibration_bundles_manifold_threshold_positive CHECK (manifold_threshold_global > 0.0),
    CONSTRAINT calibration_bundles_ed25519_sig_correct_length CHECK (octet_length(ed25519_sig) = 64),
    CONSTRAINT calibration_bundles_ml_dsa_65_sig_correct_length CHECK (octet_length(ml_dsa_65_sig) = 3309),
    CONSTRAINT calibration_bundles_canonical_bytes_bounded
        CHECK (octet_length(canonical_bytes) BETWEEN 1 AND 8388608)
);

-- The database itself admits at most one current bundle.
CREATE UNIQUE INDEX IF NOT EXISTS calibration_bundles_one_current
    ON quarnvorn_derived.calibration_bundles (is_current) WHERE is_current = TRUE;
CREATE INDEX IF NOT EXISTS calibration_bundles_projection_version
    ON quarnvorn_derived.calibration_bundles (projection_version, rizuror_calibration_version DESC);

-- The edge detection table's index over a verdict's detector kind and its severity, for readers
-- that triage by both. The listing keeps edge_detection_events_kind: behind the kind it holds the
-- listing's order (tenant, observed_at, detection_id), so a page filtered by kind reads its rows
-- in order, which this index cannot give.
CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON quarnvorn.edge_detection_events (detector_kind, severity);

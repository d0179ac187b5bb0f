-- Live peers by the cohort label their policy declares, for the key listing's cohort filter.
CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON quarnvorn.federation_peer_metadata ((policy_blob->>'cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;

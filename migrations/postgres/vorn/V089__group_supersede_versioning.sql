-- Versions of families and communities. The live row carries its version number (1 when first
-- stored); superseding a group moves the replaced content, with the time and the authorization of
-- the change, into an append-only history and raises the live version by one. The version is not
-- part of the record, so the row hashes of groups stored before this migration do not change.
ALTER TABLE quarnvorn.federation_families ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE quarnvorn.federation_communities ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;

-- One row per superseded version; the live version is never here. Snapshot and authorization are
-- json, not jsonb: they keep the exact text written (key order and number forms included), so a
-- recorded envelope's cosignatures verify again from what is read back, and both backends return
-- the same bytes.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot JSON NOT NULL,
    change_authorization JSON,
    superseded_at TIMESTAMPTZ NOT NULL,
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON quarnvorn.federation_group_versions (cohort, group_key_id);

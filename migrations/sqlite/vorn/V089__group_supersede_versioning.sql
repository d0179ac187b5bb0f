-- Versions of families and communities. The live row carries its version number (1 when first
-- stored); superseding a group moves the replaced content, with the time and the authorization of
-- the change, into an append-only history and raises the live version by one. The version is not
-- part of the record, so the row hashes of groups stored before this migration do not change.
ALTER TABLE federation_families ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE federation_communities ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

-- One row per superseded version; the live version is never here. `snapshot` is the replaced
-- record's compact JSON in field order, `change_authorization` the justification of the change
-- away from it (NULL when none was given, the JSON text null when null was given).
CREATE TABLE IF NOT EXISTS federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
    change_authorization TEXT CHECK (change_authorization IS NULL OR json_valid(change_authorization)),
    superseded_at TEXT NOT NULL,
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON federation_group_versions (cohort, group_key_id);

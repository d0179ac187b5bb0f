-- Families and communities with their rosters, and the append-only removals of their members.
CREATE TABLE IF NOT EXISTS federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES federation_keys (key_id),
    family_name TEXT NOT NULL,
    members TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(members) AND json_type(members) = 'array'),
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL DEFAULT 0 CHECK (consensus_protocol_entrenched IN (0, 1)),
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON federation_families (family_key_id) WHERE consensus_protocol_entrenched = 1;

-- The form check is the writers' (exact numbers of a quorum included); the table keeps out what
-- is plainly no protocol at all.
CREATE TABLE IF NOT EXISTS federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members TEXT NOT NULL,
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL CHECK (
        consensus_protocol IN ('majority', 'unanimous', 'founder_only')
        OR (substr(consensus_protocol, 1, 7) = 'quorum:' AND length(consensus_protocol) > 7)
        OR (substr(consensus_protocol, 1, 9) = 'weighted:' AND length(consensus_protocol) > 9)
        OR (substr(consensus_protocol, 1, 7) = 'custom:' AND length(consensus_protocol) > 7)),
    policy_blob TEXT,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_removed
    ON federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE IF NOT EXISTS federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_removed
    ON federation_community_membership_revocations (removed_identity_key_id);

-- Families and communities with their rosters, and the append-only removals of their members.
-- Rosters and witness lists hold only strings, so jsonb keeps them exactly and can be indexed; a
-- community's policy is hashed into its row hash and is kept as exact json text.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES quarnvorn.federation_keys (key_id),
    family_name TEXT NOT NULL,
    members JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(members) = 'array'),
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON quarnvorn.federation_families (family_key_id) WHERE consensus_protocol_entrenched;
CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON quarnvorn.federation_families USING GIN (members jsonb_path_ops);

-- The form check is the writers' (exact numbers of a quorum included); the table keeps out what
-- is plainly no protocol at all.
CREATE TABLE IF NOT EXISTS quarnvorn.federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members JSONB NOT NULL,
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL CHECK (
        consensus_protocol IN ('majority', 'unanimous', 'founder_only')
        OR (substr(consensus_protocol, 1, 7) = 'quorum:' AND length(consensus_protocol) > 7)
        OR (substr(consensus_protocol, 1, 9) = 'weighted:' AND length(consensus_protocol) > 9)
        OR (substr(consensus_protocol, 1, 7) = 'custom:' AND length(consensus_protocol) > 7)),
    policy_blob JSON,
    dizoziz_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_federation_communities_members_gin
    ON quarnvorn.federation_communities USING GIN (members);

CREATE TABLE IF NOT EXISTS quarnvorn.federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON quarnvorn.federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_removed
    ON quarnvorn.federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE IF NOT EXISTS quarnvorn.federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES quarnvorn.federation_keys (key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    dizoziz_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON quarnvorn.federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_removed
    ON quarnvorn.federation_community_membership_revocations (removed_identity_key_id);

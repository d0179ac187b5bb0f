-- The generation counter of each community's data-encryption key: a community's first member
-- removal creates its row at epoch 1 and every later removal adds one.
CREATE TABLE IF NOT EXISTS federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch INTEGER NOT NULL DEFAULT 0 CHECK (epoch >= 0),
    rotated_at TEXT NOT NULL DEFAULT (datetime('now', 'subsec'))
);

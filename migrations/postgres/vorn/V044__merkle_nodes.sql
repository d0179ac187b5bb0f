-- Complete-subtree hashes of each tenant's Merkle log, derived from merkle_leaves: row (level,
-- node_index) covers leaves [node_index * 2^level, (node_index + 1) * 2^level), level >= 1.
-- merkle_tree_state records how many leaves the stored nodes cover and the frontier of that size (the
-- hashes of its complete subtrees, left to right, concatenated): what the next append merges with.
CREATE TABLE IF NOT EXISTS quarnvorn.merkle_nodes (
    tenant_id TEXT NOT NULL,
    level INTEGER NOT NULL CHECK (level >= 1),
    node_index BIGINT NOT NULL CHECK (node_index >= 0),
    hash BYTEA NOT NULL CHECK (octet_length(hash) = 32),
    PRIMARY KEY (tenant_id, level, node_index)
);

CREATE TABLE IF NOT EXISTS quarnvorn.merkle_tree_state (
    tenant_id TEXT PRIMARY KEY,
    covered_size BIGINT NOT NULL CHECK (covered_size >= 0),
    frontier BYTEA NOT NULL
);

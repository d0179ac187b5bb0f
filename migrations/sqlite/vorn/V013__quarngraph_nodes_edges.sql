-- The property graph: nodes keyed by (node_id, scope) and directed edges keyed by edge_id (the
-- lower-case hyphenated text of a UUID). Times are RFC 3339 text in UTC with six fraction digits
-- and "Z", the column defaults included, so text order is time order. Edges carry no foreign key
-- to nodes: an edge may name nodes not stored (yet).
CREATE TABLE IF NOT EXISTS quarngraph_nodes (
    node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z'),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    dizoziz_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS quarngraph_nodes_type_scope ON quarngraph_nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS quarngraph_nodes_updated_at ON quarngraph_nodes (updated_at);
-- The node listing's order and keyset within one scope.
CREATE INDEX IF NOT EXISTS quarngraph_nodes_scope_recency ON quarngraph_nodes (scope, updated_at DESC, node_id DESC);

CREATE TABLE IF NOT EXISTS quarngraph_edges (
    edge_id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight REAL,
    attributes TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z')
);

CREATE INDEX IF NOT EXISTS quarngraph_edges_source ON quarngraph_edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS quarngraph_edges_target ON quarngraph_edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS quarngraph_edges_relationship ON quarngraph_edges (relationship);

-- The property graph: nodes keyed by (node_id, scope) and directed edges keyed by a UUID.
-- Node ids compare bytewise (COLLATE "C"), so listings, keysets and traversal answers order them as
-- SQLite does. Edges carry no foreign key to nodes: an edge may name nodes not stored (yet).
CREATE SCHEMA IF NOT EXISTS quarngraph;

CREATE TABLE IF NOT EXISTS quarngraph.nodes (
    node_id TEXT COLLATE "C" NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes JSONB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    dizoziz_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS quarngraph_nodes_type_scope ON quarngraph.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS quarngraph_nodes_updated_at ON quarngraph.nodes (updated_at);
-- The node listing's order and keyset within one scope.
CREATE INDEX IF NOT EXISTS quarngraph_nodes_scope_recency ON quarngraph.nodes (scope, updated_at DESC, node_id DESC);
CREATE INDEX IF NOT EXISTS quarngraph_nodes_attributes ON quarngraph.nodes USING GIN (attributes);

CREATE TABLE IF NOT EXISTS quarngraph.edges (
    edge_id UUID PRIMARY KEY,
    source_node_id TEXT COLLATE "C" NOT NULL,
    target_node_id TEXT COLLATE "C" NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight DOUBLE PRECISION,
    attributes JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS quarngraph_edges_source ON quarngraph.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS quarngraph_edges_target ON quarngraph.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS quarngraph_edges_relationship ON quarngraph.edges (relationship);

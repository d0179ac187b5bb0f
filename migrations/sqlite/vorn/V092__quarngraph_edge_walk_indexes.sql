-- A traversal step reads the edges at one end of a node, of some relationships, for the node at
-- their other end. With the relationship and the other end in the index beside the end it is
-- looked up by, a step reads the index only, never the edge rows: its cost stays that of the index
-- lookups as the edge table grows. They replace the (end, scope) indexes, which they extend.
CREATE INDEX IF NOT EXISTS quarngraph_edges_source_walk
    ON quarngraph_edges (source_node_id, scope, relationship, target_node_id);
CREATE INDEX IF NOT EXISTS quarngraph_edges_target_walk
    ON quarngraph_edges (target_node_id, scope, relationship, source_node_id);
DROP INDEX IF EXISTS quarngraph_edges_source;
DROP INDEX IF EXISTS quarngraph_edges_target;

"""A graph read whose statement fails names its step: on SQLite the step of the statement (its
preparation, or stepping to a row), on PostgreSQL the operation's statement."""
import json

import pytest
import quarn_dizoziz as q

T0 = "2024-05-01T12:00:00Z"
E1 = "00000000-0000-4000-8000-000000000001"
CONFIG = {"max_depth": 2, "edge_relationships": ["r"], "direction": "outgoing"}

CALLS = {
    "get_node": lambda e: e.quarngraph_get_node("n1", "LOCAL"),
    "edges": lambda e: e.quarngraph_get_edges_for_node("a", "LOCAL", "both", None),
    "edges filtered": lambda e: e.quarngraph_get_edges_for_node("a", "LOCAL", "both", '["r"]'),
    "k-hop": lambda e: e.quarngraph_traverse_k_hop("a", "LOCAL", json.dumps(CONFIG)),
    "query_nodes": lambda e: e.quarngraph_query_nodes('{"scope": "LOCAL"}', None, 10),
    "count by type": lambda e: e.quarngraph_count_nodes_by_type("LOCAL"),
}

# (call, table dropped, warm: the call ran once before the table went, SQLite step, PostgreSQL step).
# Every read prepares its statement afresh for every call, so even a warm call fails where it is
# prepared.
CASES = [
    ("get_node", "nodes", False, "get_node prepare", "get_node"),
    ("get_node", "nodes", True, "get_node prepare", "get_node"),
    ("edges", "edges", False, "get_edges_for_node prepare", "get_edges_for_node"),
    ("edges filtered", "edges", True, "get_edges_for_node prepare", "get_edges_for_node (filtered)"),
    ("k-hop", "edges", False, "traverse_k_hop prepare", "traverse_k_hop"),
    ("k-hop", "edges", True, "traverse_k_hop prepare", "traverse_k_hop"),
    ("query_nodes", "nodes", False, "query_nodes prepare", "query_nodes"),
    ("query_nodes", "nodes", True, "query_nodes prepare", "query_nodes"),
    ("count by type", "nodes", False, "count_nodes_by_type prepare", "count_nodes_by_type"),
    ("count by type", "nodes", True, "count_nodes_by_type prepare", "count_nodes_by_type"),
]


@pytest.mark.parametrize("call, table, warm, sqlite_step, pg_step", CASES)
def test_a_failed_read_names_its_step(db, call, table, warm, sqlite_step, pg_step):
    e = db.engine()
    e.quarngraph_upsert_node(json.dumps({"node_id": "a", "scope": "LOCAL", "node_type": "t", "attributes": {},
                                         "version": 1, "updated_by": "u", "updated_at": T0, "created_at": T0}), 0)
    e.quarngraph_upsert_edge(json.dumps({"edge_id": E1, "source_node_id": "a", "target_node_id": "b",
                                         "scope": "LOCAL", "relationship": "r", "created_at": T0}))
    if warm:
        CALLS[call](e)
    db.script(f"DROP TABLE {db.nodes() if table == 'nodes' else db.edges()}" + ("" if db.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        CALLS[call](e)
    step = sqlite_step if db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)

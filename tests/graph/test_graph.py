"""The graph store on both backends: node upserts under the version gate and the attributes cap,
edges keyed by UUID, reads, soft and hard deletion, the edge listing, filtered pages and counts,
k-hop traversal and the scope aggregates, with the same answers and errors on each backend except
where a behaviour is documented per backend."""
import json
import secrets
import threading

import pytest
import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"
T1 = "2026-01-02T03:04:06Z"
E1 = "0b5e1c2a-8f3d-4c1e-9a7b-3d2f1e0c9b8a"


def node(node_id="n1", **over):
    base = {"node_id": node_id, "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1,
            "updated_by": "u", "updated_at": T0, "created_at": T0}
    base.update(over)
    return base


def edge(edge_id=E1, source="a", target="b", **over):
    base = {"edge_id": edge_id, "source_node_id": source, "target_node_id": target, "scope": "LOCAL",
            "relationship": "r", "created_at": T0}
    base.update(over)
    return base


def put(e, expected=0, **kw):
    e.quarngraph_upsert_node(json.dumps(node(**kw)), expected)


def get(e, node_id="n1", scope="LOCAL"):
    text = e.quarngraph_get_node(node_id, scope)
    return None if text is None else json.loads(text)


def uid(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def link(e, i, source, target, relationship="r", scope="LOCAL", **over):
    e.quarngraph_upsert_edge(json.dumps(edge(uid(i), source, target, relationship=relationship, scope=scope,
                                             **over)))


# ---- node upsert and read ------------------------------------------------------------------------

def test_node_round_trip_writes_the_canonical_form(db):
    e = db.engine()
    text = json.dumps(node(updated_at="2024-05-01T12:00:00.123456789+02:00", created_at="2024-05-01T10:00:00.120Z"))
    text = text.replace('"attributes": {}', '"attributes": {"b": 1, "a": {"d": 1.50, "c": [7, "x"]}}')
    e.quarngraph_upsert_node(text, 0)
    assert e.quarngraph_get_node("n1", "LOCAL") == (
        '{"node_id":"n1","scope":"LOCAL","node_type":"t","attributes":{"a":{"c":[7,"x"],"d":1.50},"b":1},'
        '"version":1,"updated_by":"u","updated_at":"2024-05-01T10:00:00.123456Z",'
        '"created_at":"2024-05-01T10:00:00.120Z","signature_verified":false}')
    assert e.quarngraph_get_node("n1", "IDENTITY") is None
    assert e.quarngraph_get_node("n1 ", "LOCAL") is None


def test_signature_fields_are_stored_as_claimed_with_the_row_hash(db):
    e = db.engine()
    put(e, signature="sig", signing_key_id="k1", signature_verified=True)
    put(e, node_id="n2")
    assert get(e)["signature"] == "sig" and get(e)["signature_verified"] is True
    row = db.value(f"SELECT dizoziz_row_hash FROM {db.nodes()} WHERE node_id = 'n1'")
    assert row == "sig"
    assert db.value(f"SELECT dizoziz_row_hash FROM {db.nodes()} WHERE node_id = 'n2'") is None
    assert "signature" not in get(e, "n2") and "signing_key_id" not in get(e, "n2")


@pytest.mark.parametrize("steps, stored_version", [
    # (expected_version, node version, outcome) per write
    ([(0, 1, None)], 1),
    ([(3, 5, None)], 5),                          # the gate applies only to a stored row
    ([(0, 1, None), (1, 7, None)], 2),            # an update raises the stored version by one
    ([(0, 1, None), (1, 1, None), (1, 1, "conflict")], 2),
    ([(0, 1, None), (0, 1, "conflict")], 1),
])
def test_version_gate(db, steps, stored_version):
    e = db.engine()
    for i, (expected, version, outcome) in enumerate(steps):
        call = lambda: put(e, expected, version=version, node_type=f"t{i}", created_at=f"2026-01-0{i + 1}T00:00:00Z")
        if outcome is None:
            call()
        else:
            with pytest.raises(q.Conflict) as err:
                call()
            assert str(err.value).startswith(f"conflict: version mismatch: expected_version={expected} did not match")
            if db.sqlite:
                assert str(err.value).endswith("for (n1, LOCAL)")
            else:
                assert str(err.value).endswith("(or insert raced with concurrent writer)")
    got = get(e)
    assert got["version"] == stored_version
    assert got["created_at"] == "2026-01-01T00:00:00Z"


@pytest.mark.parametrize("expected, version, message", [
    (-1, 1, "invalid argument: expected_version must be >= 0"),
    (0, 0, "invalid argument: node.version must be >= 1"),
    (-1, 0, "invalid argument: expected_version must be >= 0"),
    (0, -5, "invalid argument: node.version must be >= 1"),
])
def test_upsert_refusals_write_nothing(db, expected, version, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        put(e, expected, version=version)
    assert str(err.value) == message
    assert get(e) is None


@pytest.mark.parametrize("text, prefix", [
    ("{", "GraphNode decode: "),
    (json.dumps({k: v for k, v in node().items() if k != "updated_by"}), "GraphNode decode: missing field `updated_by`"),
    ('{"scope":"LOCAL","scope":"LOCAL"}', "GraphNode decode: duplicate field `scope`"),
    (json.dumps(node(version=2147483648)), "GraphNode decode: "),
    (json.dumps(node(version=1.0)), "GraphNode decode: "),
    (json.dumps(node(scope="local")), "GraphNode decode: unknown variant `local`"),
    ('["n1","LOCAL","t",{},1,"u","2026-01-02T03:04:05Z"]', "GraphNode decode: invalid length 7, expected struct "
                                                           "GraphNode with 11 elements"),
])
def test_malformed_node_json_is_a_value_error(db, text, prefix):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.quarngraph_upsert_node(text, 0)
    assert str(err.value).startswith(prefix)
    assert e.quarngraph_count_nodes('{"scope":"LOCAL"}') == 0


def test_positional_node_and_keywords(db):
    e = db.engine()
    e.quarngraph_upsert_node(node_json='["n1","LOCAL","t",{},1,"u","%s","%s"]' % (T0, T0), expected_version=0,
                             bulk_import=False)
    assert get(e)["signature_verified"] is False
    assert e.quarngraph_get_node(scope="LOCAL", node_id="n1") == e.quarngraph_get_node("n1", "LOCAL")
    with pytest.raises(TypeError):
        e.quarngraph_upsert_node(json.dumps(node()), "0")
    with pytest.raises(TypeError):
        e.quarngraph_upsert_node(json.dumps(node()), 0, 1)
    with pytest.raises(OverflowError):
        e.quarngraph_upsert_node(json.dumps(node()), 2 ** 31)


def sized(length):
    """Attributes whose compact text is exactly `length` bytes (2, or 8 and more)."""
    return {} if length == 2 else {"k": "x" * (length - 8)}


@pytest.mark.parametrize("setting, cap", [
    ("2", 2), ("0", 0), ("+2048", 2048), ("2048", 2048),
    ("2k", 1048576), ("", 1048576), (" 2048", 1048576), ("18446744073709551616", 1048576),
])
def test_attributes_cap(db, monkeypatch, setting, cap):
    e = db.engine()
    monkeypatch.setenv("QUARN_DIZOZIZ_GRAPH_MAX_ATTRIBUTES_BYTES", setting)
    if cap >= 2:
        put(e, node_id="fits", attributes=sized(min(cap, 4096)))
        e.quarngraph_upsert_edge(json.dumps(edge(uid(1), attributes=sized(min(cap, 4096)))))
    if cap == 1048576:
        return
    over = sized(max(cap + 1, 9))
    for call in (lambda bulk: put_bulk(e, over, bulk), lambda bulk: e.quarngraph_upsert_edge(
            json.dumps(edge(uid(2), attributes=over)), bulk)):
        with pytest.raises(q.Permanent) as err:
            call(False)
        assert str(err.value) == f"attributes too large: {max(cap + 1, 9)} bytes exceeds cap of {cap}"
        call(True)
    if cap == 0:  # even an edge without attributes (JSON null, four bytes)
        with pytest.raises(q.Permanent, match="^attributes too large: 4 bytes exceeds cap of 0$"):
            e.quarngraph_upsert_edge(json.dumps({k: v for k, v in edge(uid(3)).items()}))
    assert get(e, "big")["attributes"] == over and e.quarngraph_count_edges("LOCAL") == (2 if cap >= 2 else 1)


def test_upsert_docstrings_state_the_cap():
    # Both writes are capped (test_attributes_cap) and bulk_import lifts the cap for both.
    for method in (q.Engine.quarngraph_upsert_node, q.Engine.quarngraph_upsert_edge):
        assert "bulk_import` (default False) skips\nthe" in method.__doc__
    assert "no-op" not in q.Engine.quarngraph_upsert_edge.__doc__


def put_bulk(e, attributes, bulk):
    e.quarngraph_upsert_node(json.dumps(node("big", attributes=attributes)), 0, bulk)


def test_default_cap_is_one_mebibyte(db, monkeypatch):
    e = db.engine()
    monkeypatch.delenv("QUARN_DIZOZIZ_GRAPH_MAX_ATTRIBUTES_BYTES", raising=False)
    put(e, attributes={"k": "x" * (1048576 - 8)})
    with pytest.raises(q.Permanent, match="^attributes too large: 1048577 bytes exceeds cap of 1048576$"):
        put(e, node_id="n2", attributes={"k": "x" * (1048577 - 8)})


def test_racing_inserts_of_one_new_node_have_one_winner(db):
    e = db.engine()
    results = []
    barrier = threading.Barrier(8)

    def writer(i):
        barrier.wait()
        try:
            put(e, 0, updated_by=f"w{i}")
            results.append("ok")
        except q.Conflict:
            results.append("conflict")

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == ["conflict"] * 7 + ["ok"]
    assert get(e)["version"] == 1


def test_u0000_is_refused_before_storage(db):
    e = db.engine()
    with pytest.raises(q.Permanent, match="^invalid argument: node_id contains U\\+0000$"):
        put(e, node_id="k\u0000x")
    with pytest.raises(q.Permanent, match="^invalid argument: attributes contains U\\+0000$"):
        put(e, attributes={"a": "x\u0000"})
    with pytest.raises(q.Permanent, match="^invalid argument: relationship contains U\\+0000$"):
        e.quarngraph_upsert_edge(json.dumps(edge(relationship="r\u0000")))
    with pytest.raises(q.Permanent, match="^invalid argument: node_id contains U\\+0000$"):
        e.quarngraph_get_node("k\u0000", "LOCAL")
    with pytest.raises(q.Permanent, match="^invalid argument: node_type contains U\\+0000$"):
        e.quarngraph_count_nodes(json.dumps({"scope": "LOCAL", "node_type": "t\u0000"}))
    assert e.quarngraph_count_nodes('{"scope":"LOCAL"}') == 0 and e.quarngraph_count_edges("LOCAL") == 0


LONG_KEYS = [
    ("node_id", lambda e: put(e, node_id="n" * 3000), "node_id", 3000),
    ("node_type", lambda e: put(e, node_type="t" * 513), "node_type", 513),
    ("source", lambda e: e.quarngraph_upsert_edge(json.dumps(edge(source="s" * 3000))), "source_node_id", 3000),
    ("target", lambda e: e.quarngraph_upsert_edge(json.dumps(edge(target="\u00e9" * 257))), "target_node_id", 514),
    ("relationship", lambda e: e.quarngraph_upsert_edge(json.dumps(edge(relationship="r" * 3000))), "relationship",
     3000),
]


@pytest.mark.parametrize("case, write, field, size", LONG_KEYS, ids=[c[0] for c in LONG_KEYS])
def test_key_texts_over_the_limit_are_refused_before_storage(db, case, write, field, size):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        write(e)
    assert str(err.value) == f"invalid argument: {field} is longer than 512 bytes (got {size})"
    assert e.quarngraph_count_nodes('{"scope":"LOCAL"}') == 0 and e.quarngraph_count_edges("LOCAL") == 0


def test_key_texts_of_the_full_length_are_stored(db):
    e = db.engine()
    # 512 bytes each, random so that PostgreSQL cannot compress the index entries: three of them
    # share one entry of an edge index.
    source, target, relationship = (secrets.token_hex(256) for _ in range(3))
    put(e, node_id=source, node_type=target)
    assert get(e, source)["node_type"] == target
    e.quarngraph_upsert_edge(json.dumps(edge(source=source, target=target, relationship=relationship)))
    assert e.quarngraph_count_edges("LOCAL") == 1


def test_closed_engine_comes_before_decoding(db):
    e = db.engine()
    e.close()
    with pytest.raises(q.EngineClosed):
        e.quarngraph_upsert_node("{", 0)
    with pytest.raises(q.EngineClosed):
        e.quarngraph_count_edges("local")


# ---- edges ---------------------------------------------------------------------------------------

def test_every_spelling_of_one_uuid_is_one_edge(db):
    e = db.engine()
    spellings = [E1, E1.upper(), "{" + E1 + "}", "urn:uuid:" + E1, E1.replace("-", "")]
    for i, s in enumerate(spellings):
        e.quarngraph_upsert_edge(json.dumps(edge(s, relationship=f"r{i}", weight=i)))
    out = json.loads(e.quarngraph_get_edges_for_node("a", "LOCAL", "outgoing", None))
    assert [(x["edge_id"], x["relationship"], x["weight"]) for x in out] == [(E1, "r0", 0.0)]
    assert e.quarngraph_count_edges("LOCAL") == 1


@pytest.mark.parametrize("edge_id", ["abc", "", E1 + "0", "{" + E1, "urn:uuid:" + E1[:-1], E1.replace("-", "_")])
def test_an_edge_id_that_is_no_uuid_is_refused(db, edge_id):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.quarngraph_upsert_edge(json.dumps(edge(edge_id, attributes={"k": "x" * 2_000_000})))
    assert str(err.value).startswith("invalid argument: edge_id parse: ")
    assert e.quarngraph_count_edges("LOCAL") == 0


def test_edge_round_trip_and_listing(db):
    e = db.engine()
    link(e, 1, "a", "b", created_at="2026-01-01T00:00:01Z", weight=2)
    link(e, 2, "c", "a", relationship="s", created_at="2026-01-01T00:00:02Z", attributes={"z": 1, "y": [1.5]})
    link(e, 3, "a", "a", relationship="s", created_at="2026-01-01T00:00:03Z")
    link(e, 4, "a", "b", scope="IDENTITY")
    out = e.quarngraph_get_edges_for_node("a", "LOCAL", "both", None)
    assert out.startswith('[{"edge_id":"%s","source_node_id":"a","target_node_id":"a","scope":"LOCAL",'
                          '"relationship":"s","attributes":null,"created_at":"2026-01-01T00:00:03Z"}' % uid(3))
    edges = json.loads(out)
    assert [x["edge_id"][-1] for x in edges] == ["3", "2", "1"]
    assert edges[2]["weight"] == 2.0 and edges[1]["attributes"] == {"y": [1.5], "z": 1}
    ids = lambda d, f=None: [x["edge_id"][-1] for x in json.loads(e.quarngraph_get_edges_for_node("a", "LOCAL", d, f))]
    assert ids("outgoing") == ["3", "1"]
    assert ids("incoming") == ["3", "2"]
    assert ids("both", '["s"]') == ["3", "2"]
    assert ids("both", " [] ") == ["3", "2", "1"]
    assert ids("b\\u006fth", '["s","s"]') == ["3", "2"]
    assert ids("both", '["r"]') == ["1"]
    assert e.quarngraph_get_edges_for_node("nobody", "LOCAL", "both", None) == "[]"


def test_repeated_edge_id_keeps_the_first_content(db):
    e = db.engine()
    link(e, 1, "a", "b", weight=1.5)
    link(e, 1, "x", "y", weight=9, relationship="other")
    (only,) = json.loads(e.quarngraph_get_edges_for_node("a", "LOCAL", "outgoing", None))
    assert (only["target_node_id"], only["weight"], only["relationship"]) == ("b", 1.5, "r")


@pytest.mark.parametrize("args, message", [
    (("a", "local", "both", None), "unknown GraphScope: local"),
    (("a", "local", "Both", "1"), "unknown GraphScope: local"),
    (("a", "LOCAL", "Both", None), "EdgeDirection decode: unknown variant `Both`"),
    (("a", "LOCAL", '"both"', None), "EdgeDirection decode: "),
    (("a", "LOCAL", "both", "null"), "relationship_filter decode: "),
    (("a", "LOCAL", "both", "[1]"), "relationship_filter decode: "),
])
def test_edge_listing_argument_faults(db, args, message):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.quarngraph_get_edges_for_node(*args)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("text", ["{", json.dumps({k: v for k, v in edge().items() if k != "created_at"}),
                                  json.dumps(edge(scope="OTHER"))])
def test_malformed_edge_json(db, text):
    e = db.engine()
    with pytest.raises(ValueError, match="^GraphEdge decode: "):
        e.quarngraph_upsert_edge(text)


# ---- deletion ------------------------------------------------------------------------------------

def test_soft_delete_marks_and_keeps_the_rest(db):
    e = db.engine()
    put(e, attributes={"k": 1}, signature="s", signing_key_id="kid", updated_by="me")
    link(e, 1, "n1", "b")
    assert e.quarngraph_delete_node("n1", "LOCAL", False) is True
    assert e.quarngraph_delete_node("n1", "LOCAL", False) is True
    got = get(e)
    assert got["attributes"] == {"_deleted": True, "k": 1}
    assert got["version"] == 3
    assert (got["updated_by"], got["created_at"], got["signature"], got["signing_key_id"]) == ("me", T0, "s", "kid")
    assert got["updated_at"] > T0
    assert e.quarngraph_count_edges("LOCAL") == 1
    assert e.quarngraph_delete_node("absent", "LOCAL", False) is False
    with pytest.raises(q.Conflict):
        put(e, 1)  # the soft delete made the read version stale


@pytest.mark.parametrize("attributes", [[1, 2], "s", 5, None])
def test_soft_delete_of_non_object_attributes_changes_nothing(db, attributes):
    e = db.engine()
    put(e, attributes=attributes)
    before = get(e)
    with pytest.raises(q.Permanent, match="^invalid argument: attributes is not a JSON object$"):
        e.quarngraph_delete_node("n1", "LOCAL", False)
    assert get(e) == before


def test_version_never_passes_its_maximum(db):
    e = db.engine()
    put(e, version=2147483647)
    with pytest.raises(q.Conflict, match="^conflict: version at maximum$"):
        e.quarngraph_delete_node("n1", "LOCAL", False)
    with pytest.raises(q.Conflict, match="^conflict: version mismatch"):
        put(e, 2147483647)
    assert get(e)["version"] == 2147483647 and get(e)["attributes"] == {}


def test_hard_delete_removes_the_scope_edges_at_either_end(db):
    e = db.engine()
    put(e)
    put(e, node_id="n1", scope="IDENTITY")
    link(e, 1, "n1", "b")
    link(e, 2, "c", "n1")
    link(e, 3, "n1", "n1")
    link(e, 4, "n1", "b", scope="IDENTITY")
    link(e, 5, "x", "y")
    assert e.quarngraph_delete_node("n1", "LOCAL", True) is True
    assert get(e) is None and get(e, scope="IDENTITY") is not None
    assert e.quarngraph_count_edges("LOCAL") == 1 and e.quarngraph_count_edges("IDENTITY") == 1
    link(e, 6, "ghost", "b")
    assert e.quarngraph_delete_node("ghost", "LOCAL", True) is False
    assert e.quarngraph_count_edges("LOCAL") == 1


def test_hard_delete_refused_by_a_referring_row_keeps_the_edges(db):
    e = db.engine()
    put(e)
    link(e, 1, "n1", "b")
    link(e, 2, "c", "n1")
    if db.sqlite:
        db.script("CREATE TABLE standin_continuity (id INTEGER PRIMARY KEY, node_id TEXT NOT NULL, scope TEXT NOT NULL, "
                  "FOREIGN KEY (node_id, scope) REFERENCES quarngraph_nodes (node_id, scope));"
                  "INSERT INTO standin_continuity (node_id, scope) VALUES ('n1', 'LOCAL');")
    else:
        db.script("CREATE TABLE public.standin_continuity (id SERIAL PRIMARY KEY, node_id TEXT NOT NULL, "
                  "scope TEXT NOT NULL, FOREIGN KEY (node_id, scope) REFERENCES quarngraph.nodes (node_id, scope) "
                  "DEFERRABLE INITIALLY DEFERRED); "
                  "INSERT INTO public.standin_continuity (node_id, scope) VALUES ('n1', 'LOCAL');")
    with pytest.raises(q.Conflict) as err:
        e.quarngraph_delete_node("n1", "LOCAL", True)
    assert str(err.value).startswith("conflict: delete_node")
    assert get(e) is not None
    assert e.quarngraph_count_edges("LOCAL") == 2
    assert e.quarngraph_delete_node("n1", "LOCAL", False) is True


def test_scope_argument_is_exact(db):
    e = db.engine()
    for call in (lambda: e.quarngraph_get_node("n1", "local"), lambda: e.quarngraph_delete_node("n1", " LOCAL", True),
                 lambda: e.quarngraph_traverse_k_hop("n1", "Local", "{")):
        with pytest.raises(ValueError, match="^unknown GraphScope: "):
            call()
    for call in (e.quarngraph_count_edges, e.quarngraph_count_nodes_by_type):
        with pytest.raises(ValueError) as err:
            call("")
        assert str(err.value) == "unknown scope: "
    with pytest.raises(TypeError):
        e.quarngraph_count_edges(1)


# ---- query pages and counts ----------------------------------------------------------------------

def seed_times(e, n, scope="LOCAL", same=False):
    for i in range(n):
        ts = T0 if same else f"2026-01-01T00:00:{i:02d}Z"
        put(e, node_id=f"n{i}", scope=scope, updated_at=ts)


def test_query_pages_walk_newest_first(db):
    e = db.engine()
    seed_times(e, 3)
    pages, cursor = [], None
    while True:
        page = json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', cursor, 1))
        pages.append([n["node_id"] for n in page["items"]])
        if "next_cursor" not in page:
            break
        cursor = json.dumps(page["next_cursor"])
        assert page["next_cursor"]["version"] == "v1" and page["next_cursor"]["last_id"] == pages[-1][0]
    assert pages == [["n2"], ["n1"], ["n0"], []]
    assert e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 5).count('"node_id"') == 3
    assert e.quarngraph_query_nodes('{"scope":"COMMUNITY"}', None, 5) == '{"items":[]}'


def test_equal_times_split_across_pages_by_node_id(db):
    e = db.engine()
    seed_times(e, 3, same=True)
    first = json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 2))
    assert [n["node_id"] for n in first["items"]] == ["n2", "n1"]
    cursor = json.dumps([first["next_cursor"]["version"], first["next_cursor"]["last_ts"], "n1"])
    rest = json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', cursor, 2))
    assert [n["node_id"] for n in rest["items"]] == ["n0"] and "next_cursor" not in rest


@pytest.mark.parametrize("filter_json, cursor, limit, exc, message", [
    ('{"scope":"LOCAL"}', None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ('{"scope":"LOCAL"}', None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ('{"scope":"LOCAL"}', None, -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ('{}', None, 0, q.Permanent, "invalid argument: NodeFilter.scope is required (AV-47)"),
    ('{"scope":"LOCAL","attribute_match":{"path":""}}', None, 0, q.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ('{"scope":"LOCAL","attribute_match":{"path":""}}', '{"version":"v2","last_ts":"%s","last_id":"x"}' % T0, 1,
     q.Permanent, "invalid argument: AttributeMatch.path must be non-empty"),
    ('{"scope":"LOCAL"}', '{"version":"V1","last_ts":"%s","last_id":"x"}' % T0, 1, q.Permanent,
     "invalid argument: ListCursor version V1 unsupported (expected v1)"),
    ('{', 'null', 1, ValueError, "NodeFilter decode: "),
    ('{"scope":"LOCAL"}', 'null', 1, ValueError, "ListCursor decode: "),
    ('{"scope":"LOCAL"}', '["v1","%s"]' % T0, 1, ValueError, "ListCursor decode: invalid length 2"),
])
def test_query_refusals_in_order(db, filter_json, cursor, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.quarngraph_query_nodes(filter_json, cursor, limit)
    assert str(err.value).startswith(message)


def test_filters_select_alike(db):
    e = db.engine()
    put(e, node_id="s", attributes={"status": "active", "tags": ["x", "y"], "role": "admin", "n": 5})
    put(e, node_id="t", node_type="u", attributes={"status": "idle", "tags": ["z"], "role": ["admin"], "n": "5",
                                                    "a": {"b": "deep"}, "a.b": "flat"})
    put(e, node_id="v", attributes={"tags": {"x": 1}, "role": 5, "status": None}, updated_at=T1)

    def ids(**f):
        page = json.loads(e.quarngraph_query_nodes(json.dumps({"scope": "LOCAL", **f}), None, 100))
        count = e.quarngraph_count_nodes(json.dumps({"scope": "LOCAL", **f}))
        assert count == len(page["items"])
        return sorted(n["node_id"] for n in page["items"])

    assert ids() == ["s", "t", "v"]
    assert ids(node_type="u") == ["t"]
    assert ids(attributes_contains={"status": "active"}) == ["s"]
    assert ids(attributes_contains={"status": None}) == ["v"]
    assert ids(attributes_contains={"n": 5}) == ["s"]
    assert ids(attributes_contains={"tags": ["z"]}) == ["t"]
    # Only string members match equals_any; only string elements of an array array_contains_any.
    assert ids(attribute_match={"path": "role", "equals_any": ["admin", "5"]}) == ["s"]
    assert ids(attribute_match={"path": "n", "equals_any": ["5"]}) == ["t"]
    assert ids(attribute_match={"path": "tags", "array_contains_any": ["x", "z"]}) == ["s", "t"]
    assert ids(attribute_match={"path": "role", "array_contains_any": ["admin"],
                                "equals_any": ["admin"]}) == ["s", "t"]
    assert ids(attribute_match={"path": "role"}) == ["s", "t", "v"]
    assert ids(updated_after=T1) == ["v"]
    assert ids(updated_before="2026-01-02T05:04:05+02:00") == ["s", "t"]
    assert ids(exclude={"node_type": "t", "node_id_pattern": "%"}) == ["t"]
    assert ids(exclude={"node_type": "t", "node_id_pattern": "_"}) == ["t"]
    # A dotted key is a top-level key on both backends.
    assert ids(attributes_contains={"a.b": "flat"}) == ["t"]
    # No character of a key can steer a JSON path: quotes and brackets are plain key text.
    assert ids(attributes_contains={'q"[0]': 1, "$": 2}) == []
    with pytest.raises(q.Permanent, match=r'^invalid argument: AttributeMatch.path must be alphanumeric/underscore '
                                          r'\(got "a\.b"\)$'):
        ids(attribute_match={"path": "a.b", "equals_any": ["x"]})
    with pytest.raises(q.Permanent, match="^invalid argument: NodeFilter.scope is required"):
        e.quarngraph_count_nodes('{"scope":null}')


MANY = 40000  # more values than one statement may bind on SQLite


@pytest.mark.parametrize("f,expect", [
    ({"attribute_match": {"path": "role", "equals_any": [f"r{n}" for n in range(MANY)] + ["admin"]}}, ["s"]),
    ({"attribute_match": {"path": "role", "equals_any": [f"r{n}" for n in range(MANY)]}}, []),
    ({"attribute_match": {"path": "tags", "array_contains_any": ["z"] + [f"t{n}" for n in range(MANY)]}}, ["t"]),
    ({"attributes_contains": {f"m{n}": n for n in range(2000)}}, ["s"]),
    ({"attributes_contains": {**{f"m{n}": n for n in range(2000)}, "m7": 8}}, []),
    ({"attributes_contains": {**{f"m{n}": n for n in range(1999)}, "role": "admin"}}, ["s"]),
])
def test_filters_of_any_length_select_alike(db, f, expect):
    """A list or an object of any length in a filter is one condition: the same answer on both
    backends, never a statement too large to run."""
    e = db.engine()
    put(e, node_id="s", attributes={"role": "admin", **{f"m{n}": n for n in range(2000)}})
    put(e, node_id="t", attributes={"role": "user", "tags": ["z"], **{f"m{n}": n for n in range(1000)}})
    page = json.loads(e.quarngraph_query_nodes(json.dumps({"scope": "LOCAL", **f}), None, 100))
    assert sorted(n["node_id"] for n in page["items"]) == expect
    assert e.quarngraph_count_nodes(json.dumps({"scope": "LOCAL", **f})) == len(expect)


def test_filter_differences_documented_per_backend(db):
    e = db.engine()
    put(e, node_id="Abc", attributes={"tags": ["x", "y"], "o": {"p": 1, "q": 2}})
    count = lambda **f: e.quarngraph_count_nodes(json.dumps({"scope": "LOCAL", **f}))
    lower_pattern = count(exclude={"node_type": "t", "node_id_pattern": "abc"})
    partial_array = count(attributes_contains={"tags": ["x"]})
    if db.sqlite:
        assert lower_pattern == 0  # LIKE ignores ASCII case
        assert partial_array == 0  # members compare in full
        with pytest.raises(q.Permanent, match="^invalid argument: attributes_contains must be a JSON object$"):
            count(attributes_contains=["x"])
    else:
        assert lower_pattern == 1  # LIKE is case-sensitive
        assert partial_array == 1  # jsonb containment
        assert count(attributes_contains=["x"]) == 0


# ---- traversal -----------------------------------------------------------------------------------

def khop(e, start, scope="LOCAL", **config):
    base = {"max_depth": 3, "edge_relationships": ["r"], "direction": "outgoing"}
    base.update(config)
    return [(x["node"]["node_id"], x["depth"]) for x in
            json.loads(e.quarngraph_traverse_k_hop(start, scope, json.dumps(base)))]


def test_khop_walks_levels_by_smallest_depth(db):
    e = db.engine()
    for n in "ABCDEF":
        put(e, node_id=n)
    put(e, node_id="B", scope="IDENTITY")
    link(e, 1, "A", "B")
    link(e, 2, "B", "C")
    link(e, 3, "C", "D")
    link(e, 4, "A", "D")          # D at depth 1, also reachable in three hops
    link(e, 5, "B", "A")          # a cycle
    link(e, 6, "A", "A")          # a self-loop
    link(e, 7, "A", "X")          # X has no node row: walked through, never listed
    link(e, 8, "X", "E")
    link(e, 9, "A", "F", relationship="other")
    link(e, 10, "A", "F", scope="IDENTITY")
    assert khop(e, "A") == [("A", 0), ("B", 1), ("D", 1), ("C", 2), ("E", 2)]
    assert khop(e, "A", max_depth=1) == [("A", 0), ("B", 1), ("D", 1)]
    assert khop(e, "A", edge_relationships=["other", "r"], max_depth=1) == [("A", 0), ("B", 1), ("D", 1), ("F", 1)]
    assert khop(e, "B", direction="incoming", max_depth=1) == [("B", 0), ("A", 1)]
    assert khop(e, "B", direction="both", max_depth=1) == [("B", 0), ("A", 1), ("C", 1)]
    assert khop(e, "B", scope="IDENTITY") == [("B", 0)]
    assert khop(e, "nobody") == []
    assert khop(e, "D", max_depth=16) == [("D", 0)]
    e.quarngraph_delete_node("A", "LOCAL", False)
    assert khop(e, "A", max_depth=1)[0] == ("A", 0)
    e2 = e.quarngraph_traverse_k_hop("A", "LOCAL", '[1, ["r"], "outgoing"]')
    assert [x["depth"] for x in json.loads(e2)] == [0, 1, 1]


def test_khop_row_cut_per_backend(db):
    e = db.engine()
    for n in ["S", "c", "a", "b"]:
        put(e, node_id=n)
    for i, n in enumerate(["c", "a", "b"]):
        link(e, i + 1, "S", n)
    if db.sqlite:
        assert khop(e, "S", max_depth=1, per_level_limit=2) == [("S", 0), ("a", 1)]
    else:
        got = khop(e, "S", max_depth=1, per_level_limit=1)
        assert len(got) == 2 and got[0] == ("S", 0) and got[1][1] == 1


def expected_khop(edges, stored, start, max_depth, relationships, direction):
    """Every stored node within max_depth hops of a stored start, with its smallest depth, by depth
    then node_id (a breadth-first walk over the edge list)."""
    if start not in stored:
        return []
    steps = {}
    for source, target, relationship in edges:
        if relationship not in relationships:
            continue
        if direction in ("outgoing", "both"):
            steps.setdefault(source, set()).add(target)
        if direction in ("incoming", "both"):
            steps.setdefault(target, set()).add(source)
    depth = {start: 0}
    level = [start]
    for d in range(1, max_depth + 1):
        level = sorted({n for m in level for n in steps.get(m, ()) if n not in depth})
        for n in level:
            depth[n] = d
    return sorted(((n, d) for n, d in depth.items() if n in stored), key=lambda x: (x[1], x[0]))


def test_khop_answers_the_breadth_first_walk_on_a_tangled_graph(db):
    e = db.engine()
    # A fixed pseudo-random graph: 40 stored nodes and 4 only named by edges, 160 edges over three
    # relationships with repeated pairs, self-loops and cycles, and a second scope beside it.
    names = [f"n{i:02d}" for i in range(44)]
    stored = set(names[:40])
    for n in sorted(stored):
        put(e, node_id=n, attributes={"i": n})
    x, edges = 12345, []
    for i in range(160):
        x = (x * 1103515245 + 12345) % 2 ** 31
        source, target = names[x % 44], names[(x // 44) % 44]
        relationship = ["r", "s", "t"][(x // 1936) % 3]
        edges.append((source, target, relationship))
        link(e, i + 1, source, target, relationship=relationship)
    link(e, 1000, "n00", "n39", scope="IDENTITY")
    for start in ["n00", "n07", "n39", "n41"]:
        for direction in ["outgoing", "incoming", "both"]:
            for max_depth in [1, 2, 4]:
                config = {"max_depth": max_depth, "edge_relationships": ["r", "s"], "direction": direction,
                          "per_level_limit": 1000}
                answer = json.loads(e.quarngraph_traverse_k_hop(start, "LOCAL", json.dumps(config)))
                got = [(x["node"]["node_id"], x["depth"]) for x in answer]
                assert got == expected_khop(edges, stored, start, max_depth, {"r", "s"}, direction), \
                    (start, direction, max_depth)
                for entry in answer:
                    assert entry["node"] == get(e, entry["node"]["node_id"])


@pytest.mark.parametrize("config, exc, message", [
    ({"max_depth": 0, "edge_relationships": []}, q.Permanent, "invalid argument: max_depth must be >= 1"),
    ({"max_depth": 17}, q.Permanent, "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"),
    ({"edge_relationships": [], "per_level_limit": 0}, q.Permanent,
     "invalid argument: edge_relationships must be non-empty (no wildcard traversal)"),
    ({"per_level_limit": 0}, q.Permanent, "invalid argument: per_level_limit must be >= 1"),
    ({"per_level_limit": 2 ** 63}, q.Permanent, "invalid argument: per_level_limit must be <= 9223372036854775807"),
    ({"per_level_limit": 2 ** 64}, ValueError, "TraversalConfig decode: "),
    ({"max_depth": -1}, ValueError, "TraversalConfig decode: "),
    ({"direction": "Outgoing"}, ValueError, "TraversalConfig decode: unknown variant `Outgoing`"),
])
def test_khop_refusals(db, config, exc, message):
    e = db.engine()
    base = {"max_depth": 3, "edge_relationships": ["r"], "direction": "outgoing"}
    base.update(config)
    with pytest.raises(exc) as err:
        e.quarngraph_traverse_k_hop("A", "LOCAL", json.dumps(base))
    assert str(err.value).startswith(message)


def test_khop_config_forms(db):
    e = db.engine()
    with pytest.raises(ValueError, match="^TraversalConfig decode: duplicate field `max_depth`"):
        e.quarngraph_traverse_k_hop("A", "LOCAL", '{"max_depth":1,"max_depth":1}')
    with pytest.raises(ValueError, match="^TraversalConfig decode: missing field `max_depth`"):
        e.quarngraph_traverse_k_hop("A", "LOCAL", '{"edge_relationships":[]}')
    assert e.quarngraph_traverse_k_hop("A", "LOCAL", '{"max_depth":1,"edge_relationships":["r"],'
                                                     '"direction":"both","extra":[1]}') == "[]"


# ---- aggregates and stored forms -------------------------------------------------------------------

def test_counts_by_scope_and_type(db):
    e = db.engine()
    put(e, node_id="a", node_type="T")
    put(e, node_id="b", node_type="t")
    put(e, node_id="c", node_type='q"x')
    put(e, node_id="d", node_type="t", scope="ENVIRONMENT")
    e.quarngraph_delete_node("b", "LOCAL", False)
    link(e, 1, "a", "zz")
    link(e, 2, "a", "zz", scope="COMMUNITY")
    assert json.loads(e.quarngraph_count_nodes_by_type("LOCAL")) == {"T": 1, "t": 1, 'q"x': 1}
    assert '"q\\"x":1' in e.quarngraph_count_nodes_by_type("LOCAL")
    assert e.quarngraph_count_nodes_by_type("IDENTITY") == "{}"
    assert e.quarngraph_count_edges("LOCAL") == 1 and e.quarngraph_count_edges("IDENTITY") == 0


def test_rows_written_without_times_take_the_sortable_default(db):
    e = db.engine()
    put(e, node_id="old", updated_at="2000-01-01T00:00:00Z")
    db.script(f"INSERT INTO {db.nodes()} (node_id, scope, node_type, attributes, updated_by) "
              "VALUES ('raw', 'LOCAL', 't', '{}', 'x')")
    db.script(f"INSERT INTO {db.edges()} (edge_id, source_node_id, target_node_id, scope, relationship) "
              f"VALUES ('{uid(9)}', 'raw', 'old', 'LOCAL', 'r')")
    link(e, 1, "raw", "old", created_at="2000-01-01T00:00:00Z")
    if db.sqlite:
        stored = db.value("SELECT updated_at FROM quarngraph_nodes WHERE node_id = 'raw'")
        assert len(stored) == 27 and stored[10] == "T" and stored.endswith("Z")
    page = json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 10))
    assert [n["node_id"] for n in page["items"]] == ["raw", "old"]
    listed = json.loads(e.quarngraph_get_edges_for_node("raw", "LOCAL", "outgoing", None))
    assert [x["edge_id"] for x in listed] == [uid(9), uid(1)]


def test_unreadable_stored_attributes_and_times_fail_the_read(db):
    if not db.sqlite:
        pytest.skip("jsonb and timestamptz columns cannot hold unreadable values")
    e = db.engine()
    put(e)
    db.script("UPDATE quarngraph_nodes SET attributes = CAST(X'7B2261223A22FF227D' AS BLOB)")
    with pytest.raises(q.Transient) as err:
        get(e)
    assert str(err.value) == (
        "backend: decode attributes: node_id=n1: invalid UTF-8 at byte 6 (sequence length 1); attributes column is "
        "9 bytes total. hex (\u00b132 around failure, [] = invalid bytes): 7b 22 61 22 3a 22 [ff]22 7d . ascii "
        "context (\u2022 = non-printable): " '"{\\"a\\":\\"\u2022\\"}"' ". original error: invalid utf-8 sequence of 1 "
        "bytes from index 6")
    db.script("UPDATE quarngraph_nodes SET attributes = CAST('{\"a\":1}' AS BLOB)")
    assert get(e)["attributes"] == {"a": 1}
    db.script("UPDATE quarngraph_nodes SET updated_at = 'soon'")
    with pytest.raises(q.Transient, match=r"^backend: datetime parse: .* \(raw=soon\)$"):
        get(e)
    db.script("UPDATE quarngraph_nodes SET updated_at = '2026-01-02 03:04:05.5', attributes = '[1'")
    with pytest.raises(q.Transient, match="^backend: attributes JSON decode: "):
        get(e)


@pytest.mark.parametrize("column, stored", [
    ("attributes", "X'7B2261223A22FF227D'"),      # {"a":"\xff"}: refused by the JSON reader
    ("attributes", "X'7B7D80'"),                  # {} then a stray byte outside any string
    ("node_type", "X'74FF'"),
    ("updated_by", "X'C328'"),
    ("signature", "X'73E282'"),
])
def test_text_that_is_not_utf8_fails_a_page_and_a_walk_as_the_read_alone(db, column, stored):
    """SQLite TEXT may hold bytes that are not UTF-8. A page and a walk write their rows straight from
    the statement; such a row fails them with the failure of the node read alone."""
    if not db.sqlite:
        pytest.skip("PostgreSQL holds UTF-8 text only")
    e = db.engine()
    put(e, node_id="a", updated_at=T1)
    put(e, node_id="b")
    link(e, 1, "a", "b")
    db.script(f"UPDATE quarngraph_nodes SET {column} = CAST({stored} AS TEXT) WHERE node_id = 'b'")
    assert db.value(f"SELECT typeof({column}) FROM quarngraph_nodes WHERE node_id = 'b'") == "text"
    with pytest.raises(q.Transient) as alone:
        e.quarngraph_get_node("b", "LOCAL")
    with pytest.raises(q.Transient) as page:
        e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 10)
    config = json.dumps({"max_depth": 1, "edge_relationships": ["r"], "direction": "both"})
    with pytest.raises(q.Transient) as walk:
        e.quarngraph_traverse_k_hop("a", "LOCAL", config)
    assert str(page.value) == str(alone.value) == str(walk.value)
    assert str(alone.value).startswith("backend: ")
    # The other row still reads in place.
    assert json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 1))["items"][0]["node_id"] == "a"


def store_node_forms(db, e):
    """Nodes "a" to "e", "g" and "h" in every stored form a read must write alike: attributes in the
    writer's form, with white space, keys out of order, escapes and number literals, keys of several
    lengths (PostgreSQL keeps shorter keys first) and a repeated key; optional columns absent and set;
    both times one text ("h"); on SQLite also "f", with attributes stored as a BLOB and times in
    another stored form, and "i", one text in that form in both times."""
    put(e, node_id="a", attributes={"k": ["x", 1.5], "z": None}, updated_at="2026-01-02T03:04:05.000001Z")
    put(e, node_id="b", signature="sig", signing_key_id="key", signature_verified=True, updated_at=T1)
    forms = [("c", '{ "b" : [1, 2.50, 1e3, -0], "a" : "\\u00e9\\n" }'), ("d", '{"a":{"y":null,"x":true},"z":"\\u0041"}'),
             ("e", '[]'),
             ("g", '{"bb":1,"a":{"zz":2,"y":[{"cc":1,"d":2.0}]},"b":3,"b":4}')]
    for node_id, attributes in forms:
        db.script(f"INSERT INTO {db.nodes()} (node_id, scope, node_type, attributes, updated_by, updated_at, "
                  f"created_at) VALUES ('{node_id}', 'LOCAL', 't', '{attributes}', 'x', '2026-01-02T03:04:0{len(node_id)}Z', "
                  f"'2026-01-02T03:04:00Z')")
    put(e, node_id="h", updated_at=T0, created_at=T0)  # one stored text in both times
    if db.sqlite:
        db.script("INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                  "created_at) VALUES ('f', 'LOCAL', 't', CAST('{\"a\":1}' AS BLOB), 'x', '2026-01-02 03:04:01.5', "
                  "'2026-01-02 03:04:00')")
        db.script("INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                  "created_at) VALUES ('i', 'LOCAL', 't', '{}', 'x', '2026-01-02 03:04:02', '2026-01-02 03:04:02')")


def test_query_page_text_equals_each_node_as_read_alone(db):
    """The page writes its JSON straight from the rows; a node read alone is decoded first and
    written. Both give the same bytes for every stored form."""
    e = db.engine()
    store_node_forms(db, e)
    ids = ["b", "a", "h", "g", "e", "d", "c"]
    if db.sqlite:
        ids += ["i", "f"]  # the other stored form sorts by its text, before every "T" text of its day
    alone = [e.quarngraph_get_node(node_id, "LOCAL") for node_id in ids]
    assert e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 100) == '{"items":[' + ",".join(alone) + "]}"
    page = json.loads(e.quarngraph_query_nodes('{"scope":"LOCAL"}', None, 2))
    assert page["items"] == [json.loads(t) for t in alone[:2]]
    assert page["next_cursor"] == {"version": "v1", "last_ts": page["items"][1]["updated_at"], "last_id": "a"}


def test_khop_answer_text_equals_each_node_as_read_alone(db):
    """The traversal writes its JSON straight from the rows; a node read alone is decoded first and
    written. Both give the same bytes for every stored form, and a row that does not decode fails
    the walk as it fails the read."""
    e = db.engine()
    store_node_forms(db, e)
    reached = ["b", "c", "d", "e"] + (["f"] if db.sqlite else []) + ["g", "h"] + (["i"] if db.sqlite else [])
    for i, target in enumerate(reached):
        link(e, i + 1, "a" if i % 2 else target, target if i % 2 else "a")
    config = json.dumps({"max_depth": 1, "edge_relationships": ["r"], "direction": "both"})
    expected = [('{"node":' + e.quarngraph_get_node(node_id, "LOCAL") + f',"depth":{depth}}}')
                for node_id, depth in [("a", 0)] + [(n, 1) for n in reached]]
    assert e.quarngraph_traverse_k_hop("a", "LOCAL", config) == "[" + ",".join(expected) + "]"
    if db.sqlite:
        db.script("UPDATE quarngraph_nodes SET updated_at = 'soon' WHERE node_id = 'c'")
        with pytest.raises(q.Transient, match=r"^backend: datetime parse: .* \(raw=soon\)$"):
            e.quarngraph_traverse_k_hop("a", "LOCAL", config)

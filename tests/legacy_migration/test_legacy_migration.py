"""The legacy graph import on both backends: the report of a run over planted legacy tables, the
rerun that writes nothing new, the conversions as the graph store keeps them, the error budget, dry
runs, an import under a session time zone other than UTC, and the refusals of options and schemas
before any storage work."""
import json
import logging
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q

UPPER = "0B5E1C2A-8F3D-4C1E-9A7B-3D2F1E0C9B8A"
SCHEMA = {"sqlite": "public", "postgres": "old_graph"}

NODE_COLUMNS = "(node_id, scope, node_type, attributes_json, version, updated_by, updated_at, created_at)"
EDGE_COLUMNS = "(edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes_json, created_at)"


def script(db, text):
    """Runs several statements of constant SQL: sqlite3's executescript in another process (the
    engine has its own copy of SQLite), psql on PostgreSQL."""
    if db.kind == "sqlite":
        code = "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.executescript(sys.stdin.read()); c.close()"
        subprocess.run([sys.executable, "-c", code, db.path], input=text, text=True, check=True,
                       capture_output=True)
    else:
        subprocess.run(["psql", db.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-1", "-f", "-"], input=text, text=True,
                       check=True, capture_output=True)


def legacy_tables(db, nodes=True, edges=True, text_columns=False):
    """Creates the legacy tables: on SQLite in the engine's file, all text; on PostgreSQL in the
    schema old_graph, with timestamptz creation times, text node attributes and updated_at (so
    rows can hold what no typed column would) and jsonb edge attributes; with `text_columns` the
    creation times and edge attributes are text there too."""
    pg = db.kind == "postgres"
    prefix = "old_graph." if pg else ""
    ddl = "CREATE SCHEMA IF NOT EXISTS old_graph;" if pg else ""
    ts, edge_attrs = ("timestamptz", "jsonb") if pg and not text_columns else ("TEXT", "TEXT")
    if nodes:
        ddl += (f"CREATE TABLE {prefix}graph_nodes (node_id text, scope text, node_type text, attributes_json text,"
                f" version integer, updated_by text, updated_at text, created_at {ts});")
    if edges:
        ddl += (f"CREATE TABLE {prefix}graph_edges (edge_id text, source_node_id text, target_node_id text,"
                f" scope text, relationship text, weight real, attributes_json {edge_attrs}, created_at {ts});")
    script(db, ddl)
    return prefix


def lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + v.replace("'", "''") + "'"


def plant(db, prefix, nodes=(), edges=()):
    text = ""
    for n in nodes:
        text += f"INSERT INTO {prefix}graph_nodes {NODE_COLUMNS} VALUES ({', '.join(lit(v) for v in n)});"
    for e in edges:
        text += f"INSERT INTO {prefix}graph_edges {EDGE_COLUMNS} VALUES ({', '.join(lit(v) for v in e)});"
    if text:
        script(db, text)


def run(e, db, **options):
    options.setdefault("legacy_schema", SCHEMA[db.kind])
    return json.loads(e.run_legacy_graph_migration(json.dumps(options)))


def counts(report):
    return {k: v for k, v in report.items() if k not in ("first_error_at_node_id", "first_error_message")}


def node(e, node_id, scope="LOCAL"):
    text = e.quarngraph_get_node(node_id, scope)
    return None if text is None else json.loads(text)


def edges_of(e, node_id, scope="LOCAL"):
    return json.loads(e.quarngraph_get_edges_for_node(node_id, scope, "both", None))


T0 = "2024-05-01T12:30:00Z"
T1 = "2024-05-01T12:30:00.123456Z"

NODES = [
    # node_id, scope, node_type, attributes_json, version, updated_by, updated_at, created_at
    ("n1", "local", "person", '{"a": 1}', 7, None, None, T0),
    ("n2", "Local", "person", None, None, "bob", T1, T0),
    ("n3", "global", "person", None, 1, None, None, T0),          # unknown scope: a counted error
    ("n4", "LOCAL", "blob", '{"x": "' + "y" * 40 + '"}', 1, None, None, T0),  # over the cap
    ("n1", "LOCAL", "other", None, 1, None, None, T0),            # the same key again
    ("n5", "identity", "person", "", -5, "", "not a time", T1),
]
EDGES = [
    ("edge-1", "n1", "n2", "local", "knows", 0.5, '{"w": 2}', T0),
    (UPPER, "n2", "n1", "LOCAL", "knows", None, None, T1),
    ("edge-1", "n1", "n2", "LOCAL", "again", None, None, T0),     # the same derived id again
    ("edge-3", "n1", "n4", "LOCAL", "knows", None, None, T0),     # n4 was skipped: dangling
    ("edge-4", "n1", "n2", "IDENTITY", "knows", None, None, T0),  # the nodes are LOCAL only: dangling
]


def test_import_report_rerun_and_the_stored_rows(db):
    e = db.engine()
    prefix = legacy_tables(db)
    plant(db, prefix, NODES, EDGES)
    first = run(e, db, attributes_cap_bytes=20)
    # On PostgreSQL a scope that does not normalise offers the report no message.
    message = {"first_error_message": 'scope normalize: invalid argument: unknown legacy scope: "global"'}
    assert list(first) == ["outcome", "nodes_read", "nodes_written", "nodes_skipped_already_present",
                           "nodes_skipped_too_large", "edges_read", "edges_written", "edges_skipped_already_present",
                           "edges_skipped_dangling_fk", "errors", "first_error_at_node_id"] + list(
                               message if db.kind == "sqlite" else {})
    assert first == {"outcome": "partial", "nodes_read": 6, "nodes_written": 3, "nodes_skipped_already_present": 1,
                     "nodes_skipped_too_large": 1, "edges_read": 5, "edges_written": 2,
                     "edges_skipped_already_present": 1, "edges_skipped_dangling_fk": 2, "errors": 1,
                     "first_error_at_node_id": "n3", **(message if db.kind == "sqlite" else {})}

    n1 = node(e, "n1")
    assert (n1["node_type"], n1["attributes"], n1["version"], n1["updated_by"]) == ("person", {"a": 1}, 7,
                                                                                     "legacy_unattributed")
    assert n1["created_at"] == n1["updated_at"] == "2024-05-01T12:30:00Z"
    n2 = node(e, "n2")
    assert (n2["attributes"], n2["version"], n2["updated_by"]) == ({}, 1, "bob")
    assert n2["updated_at"] == "2024-05-01T12:30:00.123456Z"
    n5 = node(e, "n5", "IDENTITY")  # empty attributes text, version -5, unreadable updated_at
    assert (n5["attributes"], n5["version"], n5["updated_by"]) == ({}, 1, "")
    assert n5["updated_at"] == n5["created_at"] == "2024-05-01T12:30:00.123456Z"
    assert node(e, "n4") is None and node(e, "n3") is None and node(e, "n3", "IDENTITY") is None

    stored = {x["edge_id"]: x for x in edges_of(e, "n1")}
    derived = str(uuid.uuid5(uuid.NAMESPACE_OID, "edge-1"))
    assert sorted(stored) == sorted([derived, UPPER.lower()])
    assert (stored[derived]["relationship"], stored[derived]["weight"], stored[derived]["attributes"]) == (
        "knows", 0.5, {"w": 2})
    assert "weight" not in stored[UPPER.lower()] or stored[UPPER.lower()]["weight"] is None

    second = run(e, db, attributes_cap_bytes=20)
    assert counts(second) == {"outcome": "errors", "nodes_read": 6, "nodes_written": 0,
                              "nodes_skipped_already_present": 4, "nodes_skipped_too_large": 1, "edges_read": 5,
                              "edges_written": 0, "edges_skipped_already_present": 3,
                              "edges_skipped_dangling_fk": 2, "errors": 1}
    assert node(e, "n1") == n1 and node(e, "n5", "IDENTITY") == n5
    assert {x["edge_id"]: x for x in edges_of(e, "n1")} == stored


def test_a_clean_rerun_is_ok_and_writes_nothing(db):
    e = db.engine()
    prefix = legacy_tables(db)
    plant(db, prefix, [("a", "LOCAL", "t", '{}', 2, "u", None, T0), ("b", "LOCAL", "t", None, 1, "u", None, T0)],
          [("ab", "a", "b", "LOCAL", "r", 1, None, T0)])
    assert run(e, db) == {"outcome": "ok", "nodes_read": 2, "nodes_written": 2, "nodes_skipped_already_present": 0,
                          "nodes_skipped_too_large": 0, "edges_read": 1, "edges_written": 1,
                          "edges_skipped_already_present": 0, "edges_skipped_dangling_fk": 0, "errors": 0}
    again = run(e, db)
    assert again == {"outcome": "ok", "nodes_read": 2, "nodes_written": 0, "nodes_skipped_already_present": 2,
                     "nodes_skipped_too_large": 0, "edges_read": 1, "edges_written": 0,
                     "edges_skipped_already_present": 1, "edges_skipped_dangling_fk": 0, "errors": 0}
    assert node(e, "a")["version"] == 2


def test_an_import_under_a_session_time_zone_other_than_utc(db):
    """PostgreSQL writes timestamptz as text in the session's zone; the import reads it in UTC."""
    if db.kind == "postgres":
        name = db.dsn.rsplit("/", 1)[1].split("?")[0]
        script(db, f"ALTER DATABASE \"{name}\" SET timezone TO 'Europe/Berlin'")
    e = db.engine()
    prefix = legacy_tables(db)
    created = "2024-01-15 23:45:10.25+00:00" if db.kind == "postgres" else "2024-01-15T23:45:10.25Z"
    updated = "2024-07-01 10:00:00+00:00" if db.kind == "postgres" else "2024-07-01 10:00:00"
    plant(db, prefix, [("n", "LOCAL", "t", None, 1, None, updated, created),
                       ("m", "LOCAL", "t", None, 1, None, None, created)],
          [("nm", "n", "m", "LOCAL", "r", None, None, created)])
    report = run(e, db)
    assert (report["outcome"], report["nodes_written"], report["edges_written"], report["errors"]) == ("ok", 2, 1, 0)
    n = node(e, "n")
    assert (n["created_at"], n["updated_at"]) == ("2024-01-15T23:45:10.250Z", "2024-07-01T10:00:00Z")
    assert edges_of(e, "m")[0]["created_at"] == "2024-01-15T23:45:10.250Z"


BAD_ROWS_NODES = [
    ("ok1", "LOCAL", "t", None, 1, None, None, T0),
    ("bad1", "nowhere", "t", None, 1, None, None, T0),
    ("bad2", "LOCAL", "t", "{broken", 1, None, None, T0),
    ("ok2", "LOCAL", "t", None, 1, None, None, T0),
]
BAD_ROWS_EDGES = [
    ("e1", "ok1", "ok2", "LOCAL", "r", None, None, T0),
    ("e2", "ok1", "ok2", "elsewhere", "r", None, None, T0),
    ("e3", "ok1", "ok2", "LOCAL", "r", None, None, T0),
]


@pytest.mark.parametrize("budget, expected", [
    # stop_after_errors: nodes_read, nodes_written, edges_read, edges_written, errors; on SQLite,
    # then on PostgreSQL, where bad2's attributes that are not JSON are the empty object
    (None, {"sqlite": (4, 2, 3, 2, 3), "postgres": (4, 3, 3, 2, 2)}),
    (0, {"sqlite": (2, 1, 2, 1, 2), "postgres": (2, 1, 2, 1, 2)}),
    (1, {"sqlite": (2, 1, 2, 1, 2), "postgres": (2, 1, 2, 1, 2)}),
    (2, {"sqlite": (3, 1, 2, 1, 3), "postgres": (4, 3, 2, 1, 2)}),
])
def test_the_error_budget_ends_each_phase(db, budget, expected):
    e = db.engine()
    prefix = legacy_tables(db)
    plant(db, prefix, BAD_ROWS_NODES, BAD_ROWS_EDGES)
    options = {} if budget is None else {"stop_after_errors": budget}
    r = run(e, db, **options)
    # ok2's row is never reached once the node phase stops, so e1 and e3 dangle on ok2.
    assert (r["nodes_read"], r["nodes_written"], r["edges_read"], r["edges_written"] + r["edges_skipped_dangling_fk"],
            r["errors"]) == expected[db.kind]
    assert r["outcome"] == "partial" and r["first_error_at_node_id"] == "bad1"
    if db.kind == "sqlite":
        assert r["first_error_message"].startswith("scope normalize: invalid argument: unknown legacy scope:")
    else:
        # Neither a scope that does not normalise nor an edge's offers PostgreSQL's report a message.
        assert "first_error_message" not in r


def test_a_dry_run_writes_nothing_and_counts_conversions(db):
    e = db.engine()
    prefix = legacy_tables(db)
    plant(db, prefix, BAD_ROWS_NODES + [("big", "LOCAL", "t", '{"k": "vvvv"}', 1, None, None, T0)], BAD_ROWS_EDGES)
    r = run(e, db, dry_run=True, attributes_cap_bytes=10)
    sqlite = db.kind == "sqlite"  # on PostgreSQL bad2's attributes are the empty object, no error
    assert counts(r) == {"outcome": "errors", "nodes_read": 5, "nodes_written": 0, "nodes_skipped_already_present": 0,
                         "nodes_skipped_too_large": 1, "edges_read": 3, "edges_written": 0,
                         "edges_skipped_already_present": 0, "edges_skipped_dangling_fk": 0,
                         "errors": 2 if sqlite else 1}
    assert r["first_error_at_node_id"] == "bad1"
    assert r["first_error_message"].startswith("scope normalize: ") if sqlite else "first_error_message" not in r
    assert node(e, "ok1") is None
    # Even {} is two bytes: every node that converts is over a cap of 0.
    assert run(e, db, dry_run=True, attributes_cap_bytes=0)["nodes_skipped_too_large"] == (3 if sqlite else 4)


EMPTY = {"outcome": "ok", "nodes_read": 0, "nodes_written": 0, "nodes_skipped_already_present": 0,
         "nodes_skipped_too_large": 0, "edges_read": 0, "edges_written": 0, "edges_skipped_already_present": 0,
         "edges_skipped_dangling_fk": 0, "errors": 0}


def test_missing_legacy_tables_are_not_imported(db):
    e = db.engine()
    # No legacy graph at all: nothing to import, on either backend.
    assert run(e, db) == EMPTY
    assert json.loads(e.run_legacy_graph_migration("{}")) == EMPTY
    prefix = legacy_tables(db, edges=False)
    plant(db, prefix, [("a", "LOCAL", "t", None, 1, None, None, T0), ("b", "LOCAL", "t", None, 1, None, None, T0)])
    assert run(e, db) == dict(EMPTY, nodes_read=2, nodes_written=2)
    # Only graph_edges: the edges go against the nodes the graph store already holds.
    script(db, f"DROP TABLE {prefix}graph_nodes")
    legacy_tables(db, nodes=False)
    plant(db, prefix, edges=[("ab", "a", "b", "LOCAL", "r", None, None, T0), ("ac", "a", "c", "LOCAL", "r", None,
                                                                             None, T0)])
    assert run(e, db) == dict(EMPTY, edges_read=2, edges_written=1, edges_skipped_dangling_fk=1)


@pytest.mark.parametrize("table", ["graph_nodes", "graph_edges"])
@pytest.mark.parametrize("warm", [False, True])
def test_a_legacy_table_without_a_column_the_import_reads(db, table, warm):
    e = db.engine()
    prefix = legacy_tables(db)
    if warm:
        # The reads have run once: a table changed since then is read as it is now.
        assert run(e, db) == EMPTY
    columns = NODE_COLUMNS if table == "graph_nodes" else EDGE_COLUMNS
    kept = [c for c in columns.strip("()").split(", ") if c != "attributes_json"]
    script(db, f"DROP TABLE {prefix}{table}; CREATE TABLE {prefix}{table} ({', '.join(c + ' text' for c in kept)});")
    with pytest.raises(q.Transient) as raised:
        run(e, db)
    expected = {"sqlite": f"backend: prepare {table}: no such column: attributes_json",
                "postgres": f'backend: read legacy {table}: column "attributes_json" does not exist'}
    assert str(raised.value) == expected[db.kind]


@pytest.mark.parametrize("options, fragment", [
    ('{"dry_run": true, "dry_run": false}', "duplicate field `dry_run`"),
    ('{"dry_run": "yes"}', "invalid type"),
    ('{"dry_run": null}', "invalid type"),
    ('{"legacy_schema": null}', "invalid type"),
    ('{"stop_after_errors": -1}', ""),
    ('{"attributes_cap_bytes": 1.5}', ""),
    ('[true, null, "public", null, 5]', "trailing characters"),
    ("not json", ""),
    ("{} {}", "trailing characters"),
])
def test_undecodable_options_are_value_errors(db, options, fragment):
    e = db.engine()
    with pytest.raises(ValueError, match=r"^LegacyMigrationOptions decode: .*line \d+ column \d+") as raised:
        e.run_legacy_graph_migration(options)
    assert fragment in str(raised.value)
    with pytest.raises(TypeError):
        e.run_legacy_graph_migration()
    with pytest.raises(TypeError):
        e.run_legacy_graph_migration(b"{}")


def test_defaults_and_the_positional_form(db):
    e = db.engine()
    legacy_tables(db)
    schema = SCHEMA[db.kind]
    assert json.loads(e.run_legacy_graph_migration(json.dumps([True, None, schema]))) == EMPTY
    assert json.loads(e.run_legacy_graph_migration(options_json=json.dumps(
        {"legacy_schema": schema, "batch": 5}))) == EMPTY
    assert json.loads(e.run_legacy_graph_migration("{}")) == EMPTY


SQLITE_REFUSAL = 'invalid argument: SQLite has no schema namespace; legacy_schema must be "public" (got {})'


@pytest.mark.parametrize("schema, pg_message", [
    ("", "legacy_schema length out of range: 0 (must be 1..=63)"),
    ("a" * 64, "legacy_schema length out of range: 64 (must be 1..=63)"),
    ("Legacy", "legacy_schema must start with lowercase letter or underscore (got 'L')"),
    ("my-schema", "legacy_schema contains invalid character '-'"),
    ('old"graph', "legacy_schema contains invalid character '\"'"),
    ("old_graph; drop table x", "legacy_schema contains invalid character ';'"),
    ("a.b.c", "legacy_schema contains invalid character '.'"),
    ("old\u0000graph", "legacy_schema contains invalid character '\\0'"),
    ("main", None),
    ("public ", "legacy_schema contains invalid character ' '"),
])
def test_schema_refusals_before_any_storage_work(db, schema, pg_message):
    e = db.engine()
    options = json.dumps({"legacy_schema": schema})
    if db.kind == "sqlite":
        quoted = json.dumps(schema).replace("\\u0000", "\\0")
        with pytest.raises(q.Permanent) as raised:
            e.run_legacy_graph_migration(options)
        assert str(raised.value) == SQLITE_REFUSAL.format(quoted)
        return
    if pg_message is None:
        # A plain name passes the rule; the schema then has no legacy tables to import.
        assert json.loads(e.run_legacy_graph_migration(options)) == EMPTY
        return
    with pytest.raises(q.Permanent) as raised:
        e.run_legacy_graph_migration(options)
    assert str(raised.value) == "invalid argument: " + pg_message


NULL_NODE = "decode column {}: unexpected NULL"


def with_null(row, index):
    return tuple(None if i == index else v for i, v in enumerate(row))


@pytest.mark.parametrize("table, column, first_node, first_message", [
    # A legacy row with NULL where a value is needed is that row's counted error; the others go on.
    ("nodes", 0, "<decode failure: decode column node_id: unexpected NULL>", None),
    ("nodes", 1, "bad", None),
    ("nodes", 2, "bad", None),
    ("nodes", 7, "bad", "created_at is NULL or undecodable"),
    ("edges", 0, None, "edge_id decode: decode column edge_id: unexpected NULL"),
    ("edges", 1, None, None),
    ("edges", 2, None, None),
    ("edges", 3, None, None),
    ("edges", 4, None, None),
    ("edges", 7, None, "edge created_at is NULL or undecodable"),
])
def test_a_row_that_cannot_be_read_is_a_counted_error(db, table, column, first_node, first_message):
    e = db.engine()
    prefix = legacy_tables(db)
    nodes = [("a", "LOCAL", "t", None, 1, None, None, T0), ("b", "LOCAL", "t", None, 1, None, None, T0)]
    edges = [("ab", "a", "b", "LOCAL", "r", None, None, T0)]
    if table == "nodes":
        nodes.insert(1, with_null(("bad", "LOCAL", "t", None, 1, None, None, T0), column))
    else:
        edges.insert(0, with_null(("ba", "b", "a", "LOCAL", "r", None, None, T0), column))
    plant(db, prefix, nodes, edges)
    r = run(e, db)
    assert counts(r) == dict(EMPTY, outcome="partial", nodes_read=len(nodes), nodes_written=2,
                             edges_read=len(edges), edges_written=1, errors=1)
    assert (r.get("first_error_at_node_id"), r.get("first_error_message")) == (first_node, first_message)
    assert node(e, "a") is not None and node(e, "b") is not None
    assert [x["relationship"] for x in edges_of(e, "a")] == ["r"]


GOOD_NODES = [("a", "LOCAL", "t", None, 1, None, None, T0), ("b", "LOCAL", "t", None, 1, None, None, T0)]
BA = str(uuid.uuid5(uuid.NAMESPACE_OID, "ba"))
SCOPE = 'invalid argument: unknown legacy scope: "nowhere"'
PG_TIME = 'invalid argument: unparseable legacy timestamp: "yesterday"'
SQLITE_TIME = "backend: datetime parse: premature end of input (raw=yesterday)"
SQLITE_JSON = "backend: attributes JSON decode: key must be a string at line 1 column 2"


def bad_node(**over):
    row = dict(dict(node_id="bad", scope="LOCAL", node_type="t", attributes_json=None, version=1, updated_by=None,
                    updated_at=None, created_at=T0), **over)
    return tuple(row.values())


def bad_edge(**over):
    row = dict(dict(edge_id="ba", source_node_id="b", target_node_id="a", scope="LOCAL", relationship="r",
                    weight=None, attributes_json=None, created_at=T0), **over)
    return tuple(row.values())


# A row error in each backend's words: errors counted, the report's first-error fields (the node id,
# the message) and the WARN events (message, fields); None where a backend counts no error.
ROW_ERRORS = [
    ("node scope", {}, bad_node(scope="nowhere"), None, {
        "sqlite": ("bad", "scope normalize: " + SCOPE, "scope normalize failed", {"node_id": "bad", "error": SCOPE}),
        "postgres": ("bad", None, "legacy scope normalize failed", {"node_id": "bad", "error": SCOPE}),
    }),
    ("node attributes", {}, bad_node(attributes_json="{broken"), None, {
        "sqlite": ("bad", "attributes parse: " + SQLITE_JSON, "attributes parse failed",
                   {"node_id": "bad", "error": SQLITE_JSON}),
        "postgres": None,
    }),
    ("node created_at", {}, bad_node(created_at="yesterday"), None, {
        "sqlite": ("bad", "created_at parse: " + SQLITE_TIME, "created_at parse failed",
                   {"node_id": "bad", "error": SQLITE_TIME}),
        "postgres": ("bad", f"created_at parse: {PG_TIME} (raw=yesterday)", "parse created_at failed",
                     {"node_id": "bad", "error": PG_TIME}),
    }),
    # A dry run leaves a node before its created_at on SQLite, after it on PostgreSQL.
    ("node created_at, dry run", {"dry_run": True}, bad_node(created_at="yesterday"), None, {
        "sqlite": None,
        "postgres": ("bad", f"created_at parse: {PG_TIME} (raw=yesterday)", "parse created_at failed",
                     {"node_id": "bad", "error": PG_TIME}),
    }),
    ("edge scope", {}, None, bad_edge(scope="nowhere"), {
        "sqlite": (None, "edge scope normalize: " + SCOPE, "edge scope normalize failed",
                   {"edge_id": "ba", "error": SCOPE}),
        "postgres": (None, None, "edge scope normalize failed", {"edge_id": BA, "error": SCOPE}),
    }),
    ("edge attributes", {}, None, bad_edge(attributes_json="{broken"), {
        "sqlite": (None, "edge attributes parse: " + SQLITE_JSON, "edge attributes parse failed",
                   {"edge_id": "ba", "error": SQLITE_JSON}),
        "postgres": None,
    }),
    ("edge created_at", {}, None, bad_edge(created_at="yesterday"), {
        "sqlite": (None, "edge created_at parse: " + SQLITE_TIME, "edge created_at parse failed",
                   {"edge_id": "ba", "error": SQLITE_TIME}),
        "postgres": (None, f"edge created_at parse: {PG_TIME} (raw=yesterday)", "parse created_at failed",
                     {"edge_id": BA, "error": PG_TIME}),
    }),
]


@pytest.mark.parametrize("what, options, node_row, edge_row, expected", ROW_ERRORS, ids=[c[0] for c in ROW_ERRORS])
def test_row_errors_in_each_backends_words(db, engine_log_records, what, options, node_row, edge_row, expected):
    e = db.engine()
    prefix = legacy_tables(db, text_columns=True)
    plant(db, prefix, GOOD_NODES + ([node_row] if node_row else []),
          [bad_edge(edge_id="ab", source_node_id="a", target_node_id="b")] + ([edge_row] if edge_row else []))
    r = run(e, db, **options)
    target = "quarn_dizoziz::legacy_migration::" + db.kind
    warned = [(x.event_message, x.fields) for x in engine_log_records
              if x.target == target and x.levelno == logging.WARNING]
    want = expected[db.kind]
    if want is None:
        assert (r["errors"], warned) == (0, [])
        assert "first_error_at_node_id" not in r and "first_error_message" not in r
        if not options:
            # Attributes that are not JSON are the empty object.
            written = node(e, "bad") if node_row else {x["edge_id"]: x for x in edges_of(e, "b")}[BA]
            assert written["attributes"] == {}
        return
    first_node, message, event, fields = want
    assert r["errors"] == 1
    assert (r.get("first_error_at_node_id"), r.get("first_error_message")) == (first_node, message)
    assert warned == [(event, fields)]


def numbered_nodes(n):
    return [(f"n{i:03}", "LOCAL", "t", '{"i": %d}' % i, 1, None, None, T0) for i in range(n)]


@pytest.mark.parametrize("budget, expected", [
    # nodes_read, nodes_written, nodes_skipped_already_present, errors
    (None, (700, 696, 2, 2)),
    # The long id at row 400 ends the node phase: no row after it is counted or written, although
    # it shares its write batch with the rows after it.
    (1, (401, 398, 2, 1)),
])
def test_an_import_of_many_rows_counts_each_in_order(db, budget, expected):
    e = db.engine()
    prefix = legacy_tables(db)
    nodes = numbered_nodes(700)
    nodes[10] = nodes[5]                                       # the same key in one write batch
    nodes[300] = nodes[20]                                     # and in a later one
    nodes[400] = ("x" * 600,) + nodes[400][1:]                 # refused by the graph store
    nodes[450] = ("n450", "nowhere") + nodes[450][2:]          # refused by the conversion
    edges = [(f"e{i:03}", f"n{i % 9:03}", f"n{(i + 1) % 9:03}", "LOCAL", "r", None, None, T0) for i in range(600)]
    edges[7] = edges[3][:4] + ("again",) + edges[3][5:]         # a derived id met twice in one batch
    edges[500] = edges[100][:4] + ("again",) + edges[100][5:]   # and in a later one
    plant(db, prefix, nodes, edges)
    options = {} if budget is None else {"stop_after_errors": budget}
    r = run(e, db, **options)
    assert (r["nodes_read"], r["nodes_written"], r["nodes_skipped_already_present"], r["errors"]) == expected
    assert r["first_error_at_node_id"] == "x" * 600
    assert r["first_error_message"] == ("node upsert: invalid argument: node_id is longer than 512 bytes (got 600)")
    # The edge phase runs to its end (or, with the budget used up, to its first error, of which it has none).
    assert (r["edges_read"], r["edges_written"], r["edges_skipped_already_present"]) == (600, 598, 2)
    assert node(e, "n399")["attributes"] == {"i": 399}
    for late in ("n401", "n699"):
        assert (node(e, late) is None) == (budget == 1)
    assert node(e, "n005")["attributes"] == {"i": 5}
    again = run(e, db, **options)
    assert (again["nodes_written"], again["edges_written"], again["edges_skipped_already_present"]) == (0, 0, 600)


def test_a_version_beyond_32_bits_is_version_1(db):
    e = db.engine()
    prefix = legacy_tables(db, edges=False)
    if db.kind == "postgres":
        script(db, "ALTER TABLE old_graph.graph_nodes ALTER COLUMN version TYPE bigint")
    plant(db, prefix, [("big", "LOCAL", "t", None, 3000000000, None, None, T0),
                       ("seven", "LOCAL", "t", None, 7, None, None, T0)])
    assert run(e, db) == dict(EMPTY, nodes_read=2, nodes_written=2)
    assert (node(e, "big")["version"], node(e, "seven")["version"]) == (1, 7)


def retyped_tables(db, change):
    """The legacy tables once more with other column types (character varying names, text times and
    edge attributes, a double weight), the rows of the first run kept where the tables stay: on
    PostgreSQL in a schema of their own ("schema") or by ALTER TABLE of the first ("alter"); SQLite
    has one schema, so there the first tables make way for ones that declare other types, or are
    altered and renamed away for them."""
    if db.kind == "sqlite":
        moved = ("DROP TABLE graph_nodes; DROP TABLE graph_edges;" if change == "schema" else
                 "ALTER TABLE graph_nodes RENAME TO graph_nodes_first; ALTER TABLE graph_edges RENAME TO graph_edges_first;")
        script(db, moved + f"CREATE TABLE graph_nodes (node_id VARCHAR(64), scope VARCHAR(16), node_type VARCHAR(32),"
                   f" attributes_json BLOB, version BIGINT, updated_by VARCHAR(64), updated_at DATETIME,"
                   f" created_at DATETIME); CREATE TABLE graph_edges (edge_id VARCHAR(64), source_node_id VARCHAR(64),"
                   f" target_node_id VARCHAR(64), scope VARCHAR(16), relationship VARCHAR(32), weight DOUBLE,"
                   f" attributes_json BLOB, created_at DATETIME);")
        return "", "public"
    if change == "alter":
        script(db, "ALTER TABLE old_graph.graph_nodes ALTER COLUMN node_id TYPE varchar(64),"
                   " ALTER COLUMN scope TYPE varchar(16), ALTER COLUMN node_type TYPE varchar(32),"
                   " ALTER COLUMN updated_by TYPE varchar(64), ALTER COLUMN created_at TYPE text;"
                   "ALTER TABLE old_graph.graph_edges ALTER COLUMN edge_id TYPE varchar(64),"
                   " ALTER COLUMN source_node_id TYPE varchar(64), ALTER COLUMN target_node_id TYPE varchar(64),"
                   " ALTER COLUMN relationship TYPE varchar(32), ALTER COLUMN weight TYPE double precision,"
                   " ALTER COLUMN attributes_json TYPE text;")
        return "old_graph.", "old_graph"
    script(db, "CREATE SCHEMA old_graph_b;"
               "CREATE TABLE old_graph_b.graph_nodes (node_id varchar(64), scope varchar(16), node_type varchar(32),"
               " attributes_json text, version bigint, updated_by varchar(64), updated_at text, created_at text);"
               "CREATE TABLE old_graph_b.graph_edges (edge_id varchar(64), source_node_id varchar(64),"
               " target_node_id varchar(64), scope varchar(16), relationship varchar(32), weight double precision,"
               " attributes_json text, created_at text);")
    return "old_graph_b.", "old_graph_b"


@pytest.mark.parametrize("change", ["schema", "alter"])
def test_a_second_import_over_tables_of_other_column_types(db, change):
    # Each run reads the legacy tables as they are then: the same statement text reaching a table
    # whose columns have other types (another schema, or the same table altered) is read afresh.
    e = db.engine()
    prefix = legacy_tables(db)
    plant(db, prefix, [("a", "LOCAL", "t", '{"k": 1}', 2, "u", None, T0), ("b", "LOCAL", "t", None, 1, "u", None, T0)],
          [("ab", "a", "b", "LOCAL", "r", 0.5, '{"w": 1}', T0)])
    assert run(e, db) == dict(EMPTY, nodes_read=2, nodes_written=2, edges_read=1, edges_written=1)
    prefix, schema = retyped_tables(db, change)
    plant(db, prefix, [("c", "LOCAL", "s", '{"k": 3}', 4, "v", T1, T1), ("d", "IDENTITY", "s", None, 1, None, None, T1)],
          [("cb", "c", "b", "LOCAL", "q", 2.0, '{"w": 2}', T1)])
    kept = 2 if db.kind == "postgres" and change == "alter" else 0
    assert run(e, db, legacy_schema=schema) == dict(
        EMPTY, nodes_read=2 + kept, nodes_written=2, nodes_skipped_already_present=kept, edges_read=1 + kept // 2,
        edges_written=1, edges_skipped_already_present=kept // 2)
    # A third run over the same tables finds everything in place.
    assert run(e, db, legacy_schema=schema) == dict(
        EMPTY, nodes_read=2 + kept, nodes_skipped_already_present=2 + kept, edges_read=1 + kept // 2,
        edges_skipped_already_present=1 + kept // 2)
    c = node(e, "c")
    assert (c["node_type"], c["attributes"], c["version"], c["updated_by"], c["created_at"]) == (
        "s", {"k": 3}, 4, "v", "2024-05-01T12:30:00.123456Z")
    assert node(e, "d", "IDENTITY")["node_type"] == "s" and node(e, "a")["attributes"] == {"k": 1}
    stored = {x["edge_id"]: x for x in edges_of(e, "b")}
    assert sorted((x["relationship"], x["weight"], x["attributes"]) for x in stored.values()) == [
        ("q", 2.0, {"w": 2}), ("r", 0.5, {"w": 1})]

"""Time-series summaries on both backends: the summary lookups and range reads, the edge histogram,
pruning with its edges, and the typed consolidations, with the same answers and errors on each."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import refuse, rename, reopened_with_table_renamed

DAY = "2024-05-01T00:00:00Z"


def obs(metric="cpu", at="2024-05-01T06:30:00Z", value=1.0, tenant="t1"):
    return {"metric_name": metric, "tenant_id": tenant, "value": value, "observed_at": at}


def basic(e, start, end, tenant="t1"):
    return json.loads(e.telemetry_consolidate_period(json.dumps(
        {"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": "w"})))


def stored_windows(e):
    """Three basic windows of cpu and one of mem, chained by TEMPORAL_NEXT edges."""
    e.telemetry_record_metrics_batch(json.dumps([
        obs(at="2024-05-01T00:30:00Z", value=1), obs(at="2024-05-01T06:30:00Z", value=2),
        obs(at="2024-05-01T12:30:00.25Z", value=3), obs("mem", "2024-05-01T06:30:00Z", 7)]))
    for h in ("00", "06", "12"):
        basic(e, f"2024-05-01T{h}:00:00{'.25' if h == '12' else ''}Z", f"2024-05-01T{int(h) + 6:02d}:00:00Z")


def test_get_summary_by_its_key(db):
    e = db.engine()
    stored_windows(e)
    text = e.tsdb_get_summary("basic", "t1", "cpu", "2024-05-01T08:00:00+02:00")
    assert text == ('{"metric_name":"cpu","tenant_id":"t1","period_start":"2024-05-01T06:00:00Z",'
                    '"period_end":"2024-05-01T12:00:00Z","sum":2.0,"min":2.0,"max":2.0,"avg":2.0,"count":1,'
                    '"unique_label_combinations":1,"consolidation_level":"basic"}')
    assert json.loads(e.tsdb_get_summary("basic", "t1", "cpu", "2024-05-01t12:00:00.250000001Z"))["sum"] == 3.0
    for args in (("daily", "t1", "cpu", "2024-05-01T06:00:00Z"), ("basic", "t2", "cpu", "2024-05-01T06:00:00Z"),
                 ("basic", "t1", "cpu", "2024-05-01T06:00:01Z"), ("basic", "", "cpu", "2024-05-01T06:00:00Z")):
        assert e.tsdb_get_summary(*args) is None


@pytest.mark.parametrize("call, exc, message", [
    (lambda e: e.tsdb_get_summary("Daily", "t", "m", "bad"), ValueError, "unknown level: Daily"),
    (lambda e: e.tsdb_get_summary(" basic", "t", "m", DAY), ValueError, "unknown level:  basic"),
    (lambda e: e.tsdb_get_summary("basic", "t", "m", "2024-05-01"), ValueError,
     "period_start parse: premature end of input"),
    (lambda e: e.tsdb_query_summaries("basic", "t", DAY, DAY), q.Permanent,
     "invalid argument: from (2024-05-01 00:00:00 UTC) must be < to (2024-05-01 00:00:00 UTC)"),
    (lambda e: e.tsdb_query_summaries("hourly", "t", "x", "y"), ValueError, "unknown level: hourly"),
    (lambda e: e.tsdb_query_summaries("basic", "t", "x", "y"), ValueError, "from parse: "),
    (lambda e: e.tsdb_query_summary_nodes("tsdb_summary", "basic", "t", DAY, "2024-05-02T00:00:00Z"),
     q.Permanent, "invalid argument: unknown summary node_type: tsdb_summary"),
    (lambda e: e.tsdb_query_summary_nodes("Task_Summary", "weird", "t", DAY, DAY), ValueError, "unknown level: weird"),
    (lambda e: e.tsdb_query_summary_nodes("task_summary", "basic", "t", "2024-05-01T00:00:00.5Z", DAY),
     q.Permanent, "invalid argument: from (2024-05-01 00:00:00.500 UTC) must be < to (2024-05-01 00:00:00 UTC)"),
    (lambda e: e.tsdb_count_edges_by_relationship_in_window("bad", "worse"), ValueError, "from parse: "),
    (lambda e: e.tsdb_count_edges_by_relationship_in_window(DAY, DAY), q.Permanent, "invalid argument: from ("),
    (lambda e: e.tsdb_prune_summaries("Basic", "t", "bad"), ValueError, "unknown level: Basic"),
    (lambda e: e.tsdb_prune_summaries("basic", "t", "2024-05-01"), ValueError,
     "before parse: premature end of input"),
    (lambda e: e.tsdb_prune_summaries("basic", "t", "9999-12-31T23:59:59-01:00"), ValueError,
     "before parse: input is out of range"),
])
def test_read_refusals(db, call, exc, message):
    with pytest.raises(exc) as err:
        call(db.engine())
    assert str(err.value).startswith(message)


# A statement that reads many rows names its failing step on SQLite (preparing it here, its table
# gone); PostgreSQL names the statement. The listing, the range reads and the edge histogram
# prepare their statement afresh for every call, so one that ran before the table went (`warm`)
# still fails where it is prepared.
READ_STEPS = [
    ("telemetry_metrics", lambda e: e.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10),
     "list_metrics prepare", "list_metrics"),
    ("nodes", lambda e: e.tsdb_query_summaries("basic", "t1", DAY, "2024-05-02T00:00:00Z"),
     "query_summaries prepare", "query_summaries"),
    ("nodes", lambda e: e.tsdb_query_summary_nodes("task_summary", "basic", "t1", DAY, "2024-05-02T00:00:00Z"),
     "query_summary_nodes prepare", "query_summary_nodes"),
    ("edges", lambda e: e.tsdb_count_edges_by_relationship_in_window(DAY, "2024-05-02T00:00:00Z"),
     "count_edges_by_relationship_in_window prepare", "count_edges_by_relationship_in_window"),
    ("nodes", lambda e: e.tsdb_prune_summaries("basic", "t1", DAY),
     "prune_summaries select prepare", "prune_summaries select victims"),
]
AFRESH = ("list_metrics", "query_summaries", "query_summary_nodes", "count_edges_by_relationship_in_window")


@pytest.mark.parametrize("table, call, sqlite_step, pg_step, warm", [case + (False,) for case in READ_STEPS] + [
    case + (True,) for case in READ_STEPS if case[3] in AFRESH])
def test_read_failures_name_their_step(db, table, call, sqlite_step, pg_step, warm):
    e = db.engine()
    if warm:
        call(e)
    assert_fails_once_dropped(db, e, "quarngraph", table, call, sqlite_step, pg_step)


def assert_fails_once_dropped(db, e, schema, table, call, sqlite_step, pg_step):
    """Drops the table under the open engine; the call then fails under its backend's step name."""
    db.sql(f"DROP TABLE {db.t(schema, table)}" + (" CASCADE" if db.kind == "postgres" else ""))
    # A statement on another table makes the engine's SQLite connection read the changed schema, so
    # the next statement fails where it is prepared.
    e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        call(e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)


def test_query_summaries_by_window(db):
    e = db.engine()
    stored_windows(e)

    def window(frm, to, level="basic", tenant="t1"):
        return [(s["metric_name"], s["period_start"]) for s in json.loads(e.tsdb_query_summaries(level, tenant, frm, to))]

    assert window(DAY, "2024-05-02T00:00:00Z") == [("cpu", "2024-05-01T00:00:00Z"), ("cpu", "2024-05-01T06:00:00Z"),
                                                  ("mem", "2024-05-01T06:00:00Z"),
                                                  ("cpu", "2024-05-01T12:00:00.250Z")]
    # Compared as instants to the microsecond, whatever the stored fraction digits.
    assert window("2024-05-01T06:00:00Z", "2024-05-01T12:00:00.25Z") == [("cpu", "2024-05-01T06:00:00Z"),
                                                                        ("mem", "2024-05-01T06:00:00Z")]
    assert window("2024-05-01T06:00:00.000001Z", "2024-05-01T12:00:00.250001Z") == [
        ("cpu", "2024-05-01T12:00:00.250Z")]
    assert window(DAY, "2024-05-02T00:00:00Z", level="daily") == []
    assert window(DAY, "2024-05-02T00:00:00Z", tenant="T1") == []


def test_edges_by_relationship_in_a_window(db):
    e = db.engine()
    stored_windows(e)
    counts = json.loads(e.tsdb_count_edges_by_relationship_in_window("2000-01-01T00:00:00Z", "2100-01-01T00:00:00Z"))
    assert counts == {"TEMPORAL_NEXT": 2}
    assert e.tsdb_count_edges_by_relationship_in_window("2000-01-01T00:00:00Z", "2000-01-02T00:00:00Z") == "{}"


# An edge whose created_at another writer left in SQLite's own "YYYY-MM-DD HH:MM:SS.SSS" form is
# counted by its instant, to the millisecond it holds, as the same edge is on PostgreSQL.
@pytest.mark.parametrize("start, end, counted", [
    ("2024-05-01T12:00:00Z", "2024-05-01T12:00:01Z", True),
    ("2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.6Z", True),
    ("2024-05-01T11:00:00Z", "2024-05-01T12:00:00.5Z", False),
    ("2024-05-01T12:00:00.501Z", "2024-05-01T13:00:00Z", False),
])
def test_edges_of_another_writers_time_form(db, start, end, counted):
    e = db.engine()
    stored = "2024-05-01 12:00:00.500" if db.kind == "sqlite" else "2024-05-01 12:00:00.5+00"
    db.sql(f"INSERT INTO {db.t('quarngraph', 'edges')} (edge_id, source_node_id, target_node_id, scope, "
           "relationship, attributes, created_at) VALUES ($1, 'a', 'b', 'ENVIRONMENT', 'SUMMARIZES', '{}', $2)",
           "0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5d", stored)
    counts = json.loads(e.tsdb_count_edges_by_relationship_in_window(start, end))
    assert counts == ({"SUMMARIZES": 1} if counted else {})


# A write of the rollup and of the prune names its statement: the read of the summary's version,
# the TEMPORAL_NEXT edge and the node delete, each in the words of its backend.
@pytest.mark.parametrize("damage, call, sqlite_step, pg_step", [
    ("nodes version", lambda e: basic(e, "2024-05-01T18:00:00Z", "2024-05-02T00:00:00Z"),
     "rollup read summary version", "rollup read current node version"),
    ("edges INSERT", lambda e: basic(e, "2024-05-01T18:00:00Z", "2024-05-02T00:00:00Z"),
     "rollup write TEMPORAL_NEXT", "rollup write TEMPORAL_NEXT edge"),
    ("nodes DELETE", lambda e: e.tsdb_prune_summaries("basic", "t1", "2100-01-01T00:00:00Z"),
     "prune_summaries delete node", "prune_summaries delete nodes"),
])
def test_write_failures_name_their_step(db, damage, call, sqlite_step, pg_step):
    e = db.engine()
    stored_windows(e)
    e.telemetry_record_metrics_batch(json.dumps([obs(at="2024-05-01T19:30:00Z", value=4)]))
    table, what = damage.split()
    if what == "version":
        db.sql(f"ALTER TABLE {db.t('quarngraph', table)} RENAME COLUMN version TO version_moved")
    else:
        refuse(db, db.t("quarngraph", table), what)
    e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        call(e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)


# A rollup's read of a table renamed before the engine opened, or under the open engine after the
# rollup ran once ("warm"), names the step that failed: on SQLite the statement's prepare (each is
# prepared afresh for every call), on PostgreSQL the statement. (schema, table renamed, call,
# SQLite step, PostgreSQL step)
def daily(e):
    return e.telemetry_consolidate_period(json.dumps(
        {"tenant_id": "t1", "period_start": DAY, "period_end": "2024-05-02T00:00:00Z", "locked_by": "w",
         "level": "daily"}))


ROLLUP_PREPARES = [
    ("quarngraph", "telemetry_metrics", lambda e: basic(e, "2024-05-01T18:00:00Z", "2024-05-02T00:00:00Z"),
     "rollup aggregate prepare", "rollup aggregate"),
    ("quarngraph", "nodes", daily, "rollup higher tier prepare", "rollup aggregate higher tier"),
    ("quarnvorn", "audit_log", lambda e: typed(e, "tsdb_consolidate_audit"), "consolidate_audit histogram prepare",
     "consolidate_audit histogram"),
    ("quarnvorn", "service_correlations", lambda e: typed(e, "tsdb_consolidate_traces"),
     "consolidate_traces histogram prepare", "consolidate_traces histogram"),
    ("quarnvorn", "tasks", lambda e: typed(e, "tsdb_consolidate_tasks"), "consolidate_tasks histogram prepare",
     "consolidate_tasks status histogram"),
]


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("schema, table, call, sqlite_step, pg_step", ROLLUP_PREPARES)
def test_a_rollup_of_a_renamed_table_names_its_prepare(db, schema, table, call, sqlite_step, pg_step, warm):
    if warm:
        e = db.engine()
        call(e)
        rename(db, db.t(schema, table))
    else:
        e = reopened_with_table_renamed(db, db.t(schema, table), db.engine)
    with pytest.raises(q.Transient) as err:
        call(e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
    e.close()


def test_prune_deletes_summaries_with_their_edges(db):
    e = db.engine()
    stored_windows(e)
    nodes, edges = db.t("quarngraph", "nodes"), db.t("quarngraph", "edges")
    first = "tsdb:basic:t1:cpu:2024-05-01T00:00:00+00:00"
    db.sql(f"INSERT INTO {edges} (edge_id, source_node_id, target_node_id, scope, relationship) "
           "VALUES ('00000000-0000-4000-8000-000000000001', $1, 'other', 'LOCAL', 'SUMMARIZES')", first)
    # A summary that ends exactly at the cut-off stays; other levels and tenants are untouched.
    assert e.tsdb_prune_summaries("basic", "t1", "2024-05-01T12:00:00Z") == 1
    assert e.tsdb_prune_summaries("basic", "t2", "2100-01-01T00:00:00Z") == 0
    assert e.tsdb_prune_summaries("daily", "t1", "2100-01-01T00:00:00Z") == 0
    assert e.tsdb_prune_summaries("basic", "t1", "2024-05-01T12:00:00.000001Z") == 2
    assert [r[0] for r in db.sql(f"SELECT node_id FROM {nodes}")] == ["tsdb:basic:t1:cpu:2024-05-01T12:00:00.250+00:00"]
    assert db.sql(f"SELECT relationship, scope FROM {edges}") == [("SUMMARIZES", "LOCAL")]


# ---- typed consolidations -----------------------------------------------------------------------

def typed(e, method, start=DAY, end="2024-05-02T00:00:00Z", **over):
    body = {"tenant_id": "t1", "period_start": start, "period_end": end, "locked_by": "w"}
    body.update(over)
    return json.loads(getattr(e, method)(json.dumps(body)))


def nodes_of(e, node_type, level="basic", frm=DAY, to="2024-05-03T00:00:00Z"):
    return json.loads(e.tsdb_query_summary_nodes(node_type, level, "t1", frm, to))


def audit_row(db, seq, actor, action, at, tenant="t1"):
    table = db.t("quarnvorn", "audit_log")
    blob, payload = ("x'00'", "'{}'") if db.kind == "sqlite" else ("'\\x00'::bytea", "'{}'::jsonb")
    entry = f"00000000-0000-4000-8000-{seq:06d}{int(tenant[1:]):06d}"
    db.sql(f"INSERT INTO {table} (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
           f"subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, dizoziz_row_hash) "
           f"VALUES ($1, {seq}, $2, $3, $4, 's', 's', {payload}, {blob}, {blob}, $5, 'sig', 'k', 'h')",
           entry, tenant, actor, action, at)


def test_audit_summary(db):
    e = db.engine()
    at = (lambda t: t.replace("Z", ".000000Z")) if db.kind == "sqlite" else (lambda t: t)
    audit_row(db, 1, "alice", "system_event", at(DAY))
    audit_row(db, 2, "bob", "system_event", at("2024-05-01T10:00:00Z"))
    audit_row(db, 3, "alice", "config_change", at("2024-05-01T11:00:00Z"))
    audit_row(db, 4, "carol", "config_change", at("2024-05-02T00:00:00Z"))  # at period_end: the next window's
    audit_row(db, 1, "dan", "config_change", at("2024-05-01T11:00:00Z"), tenant="t2")
    assert typed(e, "tsdb_consolidate_audit") == {"summary_written": True, "source_rows": 3}
    assert typed(e, "tsdb_consolidate_audit") == {"summary_written": True, "source_rows": 3}
    [node] = nodes_of(e, "audit_summary")
    assert node == {"by_action_type": {"config_change": 1, "system_event": 2}, "consolidation_level": "basic",
                    "period_end": "2024-05-02T00:00:00Z", "period_start": DAY, "tenant_id": "t1",
                    "total_events": 3, "unique_actors": 2}
    rows = db.sql(f"SELECT node_id, version, dizoziz_row_hash FROM {db.t('quarngraph', 'nodes')}")
    assert rows == [("tsdb:audit_summary:t1:2024-05-01T00:00:00+00:00", "2", "audit_summary_v1.6.2")]
    # A higher level keeps a node of its own instead of overwriting the basic one.
    assert typed(e, "tsdb_consolidate_audit", level="daily") == {"summary_written": True, "source_rows": 3}
    assert len(nodes_of(e, "audit_summary")) == 1 and len(nodes_of(e, "audit_summary", "daily")) == 1
    ids = sorted(r[0] for r in db.sql(f"SELECT node_id FROM {db.t('quarngraph', 'nodes')}"))
    assert ids[1] == "tsdb:audit_summary:t1:2024-05-01T00:00:00+00:00@daily"
    # An empty window still writes its node.
    assert typed(e, "tsdb_consolidate_audit", start="2025-01-01T00:00:00Z", end="2025-01-02T00:00:00Z") == \
        {"summary_written": True, "source_rows": 0}


def test_task_summary(db):
    e = db.engine()
    for i, (status, at) in enumerate([("pending", "2024-05-01T01:00:00Z"), ("completed", "2024-05-01T02:00:00Z"),
                                      ("completed", "2024-05-01T03:00:00Z"), ("failed", "2024-05-02T00:00:00Z")]):
        e.task_upsert(json.dumps({"task_id": f"t{i}", "channel_id": "c", "description": "d", "status": status,
                                  "created_at": at, "updated_at": at, "agent_occurrence_id": "t1"}))
    thoughts = db.t("quarnvorn", "thoughts")
    for i, depth in enumerate([1, 4]):
        at = "2024-05-01T05:00:00.000000Z" if db.kind == "sqlite" else "2024-05-01T05:00:00Z"
        db.sql(f"INSERT INTO {thoughts} (thought_id, source_task_id, status, created_at, updated_at, content, "
               f"thought_depth, agent_occurrence_id) VALUES ($1, 't0', 'pending', $2, $2, 'c', {depth}, 't1')",
               f"th{i}", at)
    assert typed(e, "tsdb_consolidate_tasks") == {"summary_written": True, "source_rows": 3}
    [node] = nodes_of(e, "task_summary")
    assert list(node) == ["by_status", "consolidation_level", "mean_thought_depth", "period_end", "period_start",
                          "tenant_id", "total_tasks"]
    assert node["by_status"] == {"completed": 2, "pending": 1} and node["mean_thought_depth"] == 2.5
    assert typed(e, "tsdb_consolidate_tasks", tenant_id="nobody") == {"summary_written": True, "source_rows": 0}


@pytest.mark.parametrize("body, message", [
    ({"period_end": DAY}, "invalid argument: period_end must be > period_start"),
    ({"tenant_id": "", "locked_by": "", "period_end": "2023-01-01T00:00:00Z"}, "invalid argument: tenant_id required"),
    ({"locked_by": "", "period_end": "2023-01-01T00:00:00Z"}, "invalid argument: period_end must be > period_start"),
    ({"locked_by": ""}, "invalid argument: locked_by required"),
    ({"tenant_id": "t" * 3000}, "invalid argument: tenant_id is longer than 512 bytes (got 3000)"),
])
def test_typed_request_refusals(db, body, message):
    e = db.engine()
    for method in ("tsdb_consolidate_audit", "tsdb_consolidate_tasks"):
        with pytest.raises(q.Permanent) as err:
            typed(e, method, **body)
        assert str(err.value) == message
    assert nodes_of(e, "audit_summary") == []


def test_summary_node_window(db):
    e = db.engine()
    for h in ("00", "06", "12"):
        typed(e, "tsdb_consolidate_tasks", start=f"2024-05-01T{h}:00:00Z", end="2024-05-02T00:00:00Z")
    starts = [n["period_start"] for n in nodes_of(e, "task_summary", frm="2024-05-01T06:00:00Z",
                                                   to="2024-05-01T12:00:00Z")]
    assert starts == ["2024-05-01T06:00:00Z"]
    assert [n["period_start"] for n in nodes_of(e, "task_summary")] == \
        ["2024-05-01T00:00:00Z", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"]
    assert nodes_of(e, "audit_summary") == [] and nodes_of(e, "task_summary", "daily") == []


def test_level_column_migration_over_stored_nodes(db):
    """V019 (and the indexes of V097 over its column) applied to a node table that already holds
    nodes: they read as basic and the summary reads use the new indexes' expressions."""
    e = db.engine()
    stored_windows(e)
    nodes = db.t("quarngraph", "nodes")
    db.sql(f"INSERT INTO {nodes} (node_id, scope, node_type, attributes, updated_by) "
           "VALUES ('plain', 'LOCAL', 'note', '{}', 'u')")
    q.reset_engine()
    history = "quarn_dizoziz_schema_history" if db.kind == "sqlite" else "public.quarn_dizoziz_schema_history"
    prefix = "" if db.kind == "sqlite" else "quarngraph."
    for index in ("tsdb_summary_level_metric_period", "tsdb_summary_level_tenant_period",
                  "tsdb_summary_level_tenant_end", "tsdb_typed_summary_period"):
        db.sql(f"DROP INDEX {prefix}{index}")
    db.sql(f"ALTER TABLE {nodes} DROP COLUMN consolidation_level")
    db.sql(f"DELETE FROM {history} WHERE version IN (19, 97)")
    e = db.engine()
    assert sorted(db.sql(f"SELECT node_id, consolidation_level FROM {nodes} WHERE node_id LIKE 'tsdb:%' "
                         "OR node_id = 'plain'"))[0] == ("plain", "basic")
    assert {r[0] for r in db.sql(f"SELECT consolidation_level FROM {nodes}")} == {"basic"}
    assert len(json.loads(e.tsdb_query_summaries("basic", "t1", DAY, "2024-05-02T00:00:00Z"))) == 4
    assert db.sql(f"SELECT version FROM {history} WHERE version IN (19, 97) ORDER BY version") == [("19",), ("97",)]


def correlation(db, cid, action, at, kind="trace", tenant="t1", actor=None):
    table = db.t("quarnvorn", "service_correlations")
    data = None if actor is None else json.dumps({"actor_id": actor})
    if at is not None and db.kind == "sqlite":
        at = at.replace("Z", ".000000Z")
    cols, vals, params = ["correlation_id", "service_type", "handler_name", "action_type", "correlation_type",
                          "agent_occurrence_id"], ["$1", "'s'", "'h'", "$2", "$3", "$4"], [cid, action, kind, tenant]
    for col, v in (("timestamp", at), ("request_data", data)):
        if v is not None:
            params.append(v)
            cols.append(col)
            vals.append(f"${len(params)}")
    db.sql(f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({', '.join(vals)})", *params)


def test_trace_summary(db):
    e = db.engine()
    correlation(db, "c1", "speak", "2024-05-01T01:00:00Z")
    correlation(db, "c2", "speak", DAY)
    correlation(db, "c3", "tool", "2024-05-01T02:00:00Z")
    correlation(db, "c4", "tool", "2024-05-02T00:00:00Z")  # at period_end
    correlation(db, "c5", "tool", None)  # no timestamp: in no window
    correlation(db, "c6", "tool", "2024-05-01T02:00:00Z", kind="log")
    correlation(db, "c7", "tool", "2024-05-01T02:00:00Z", tenant="t2")
    assert typed(e, "tsdb_consolidate_traces") == {"summary_written": True, "source_rows": 3}
    [node] = nodes_of(e, "trace_summary")
    assert node == {"by_action_type": {"speak": 2, "tool": 1}, "consolidation_level": "basic",
                    "period_end": "2024-05-02T00:00:00Z", "period_start": DAY, "tenant_id": "t1", "total_traces": 3}


def test_conversation_summary(db):
    e = db.engine()
    correlation(db, "c1", "speak", "2024-05-01T01:00:00Z", kind="service_interaction", actor="alice")
    correlation(db, "c2", "OBSERVE", "2024-05-01T02:00:00Z", kind="service_interaction", actor="bob")
    correlation(db, "c3", "speak_action", "2024-05-01T03:00:00Z", kind="service_interaction", actor="alice")
    correlation(db, "c4", "observe_action", "2024-05-01T04:00:00Z", kind="service_interaction")
    correlation(db, "c5", "tool", "2024-05-01T05:00:00Z", kind="service_interaction", actor="carol")
    correlation(db, "c6", "speak", "2024-05-02T00:00:00Z", kind="service_interaction", actor="dan")
    assert typed(e, "tsdb_consolidate_conversations") == {"summary_written": True, "source_rows": 4}
    [node] = nodes_of(e, "conversation_summary")
    assert (node["total_messages"], node["unique_actors"]) == (4, 2)
    assert list(node) == ["consolidation_level", "period_end", "period_start", "tenant_id", "total_messages",
                          "unique_actors"]


# ---- unreadable columns -------------------------------------------------------------------------

def without_member(member):
    """Every summary of the store loses one member of its attributes: its figure of the daily
    rollup is NULL."""
    def damage(db):
        drop = f"json_remove(attributes, '$.{member}')" if db.kind == "sqlite" else f"attributes - '{member}'"
        db.sql(f"UPDATE {db.t('quarngraph', 'nodes')} SET attributes = {drop} WHERE node_type = 'tsdb_summary'")
    return damage


def unreadable(schema, table, column):
    """The column of every row cannot be read as text: a BLOB on SQLite (past the table's checks), NULL
    on PostgreSQL (where its NOT NULL is dropped first)."""
    def damage(db):
        name = db.t(schema, table)
        if db.kind == "sqlite":
            db.sql_past_checks(name, None, f"UPDATE {name} SET {column} = CAST({column} AS BLOB)")
        else:
            db.sql(f"ALTER TABLE {name} ALTER COLUMN {column} DROP NOT NULL")
            db.sql(f"UPDATE {name} SET {column} = NULL")
    return damage


def daily(e):
    return e.telemetry_consolidate_period(json.dumps({"tenant_id": "t1", "period_start": DAY, "level": "daily",
                                                      "period_end": "2024-05-02T00:00:00Z", "locked_by": "w"}))


def windows(db, e):
    stored_windows(e)


def an_audit_row(db, e):
    audit_row(db, 1, "alice", "system_event", "2024-05-01T10:00:00" + (".000000Z" if db.kind == "sqlite" else "Z"))


def a_task(db, e):
    e.task_upsert(json.dumps({"task_id": "t0", "channel_id": "c", "description": "d", "status": "pending",
                              "created_at": "2024-05-01T01:00:00Z", "updated_at": "2024-05-01T01:00:00Z",
                              "agent_occurrence_id": "t1"}))


# A column that cannot be read fails the call: on SQLite in the client's words under the step that
# read it (the column's storage class, position and name), on PostgreSQL named by the column alone
# ("decode <column>: " and the client's text). Each case: what is stored, how it is damaged, the
# call, SQLite's step, the column's position and storage class there, and its name.
HIGHER = "rollup higher tier collect"
UNREADABLE_COLUMNS = [
    (windows, without_member("count"), daily, HIGHER, 4, "Null", "count_v"),
    (windows, without_member("sum"), daily, HIGHER, 1, "Null", "sum_v"),
    (windows, without_member("metric_name"), daily, HIGHER, 0, "Null", "metric_name"),
    (windows, without_member("min"), daily, HIGHER, 2, "Null", "min_v"),
    (windows, without_member("max"), daily, HIGHER, 3, "Null", "max_v"),
    (windows, without_member("unique_label_combinations"), daily, HIGHER, 5, "Null", "unique_labels"),
    (an_audit_row, unreadable("quarnvorn", "audit_log", "action_type"), lambda e: typed(e, "tsdb_consolidate_audit"),
     "consolidate_audit histogram row", 0, "Blob", "action_type"),
    (a_task, unreadable("quarnvorn", "tasks", "status"), lambda e: typed(e, "tsdb_consolidate_tasks"),
     "consolidate_tasks histogram row", 0, "Blob", "status"),
    (windows, unreadable("quarngraph", "edges", "relationship"),
     lambda e: e.tsdb_count_edges_by_relationship_in_window("2000-01-01T00:00:00Z", "2100-01-01T00:00:00Z"),
     "count_edges_by_relationship_in_window row", 0, "Blob", "relationship"),
    (windows, unreadable("quarngraph", "nodes", "attributes"),
     lambda e: e.tsdb_get_summary("basic", "t1", "cpu", "2024-05-01T06:00:00Z"), "get_summary", 0, "Blob",
     "attributes"),
]


@pytest.mark.parametrize("store, damage, call, sqlite_step, index, storage_class, column", UNREADABLE_COLUMNS,
                         ids=[f"{c[3]} {c[6]}" for c in UNREADABLE_COLUMNS])
def test_an_unreadable_column_is_named(db, store, damage, call, sqlite_step, index, storage_class, column):
    e = db.engine()
    store(db, e)
    damage(db)
    with pytest.raises(q.Transient) as err:
        call(e)
    if db.kind == "sqlite":
        expected = f"backend: {sqlite_step}: Invalid column type {storage_class} at index: {index}, name: {column}"
    else:
        expected = f"backend: decode {column}: decode column {column}: unexpected NULL"
    assert str(err.value) == expected


# The typed consolidations prepare their statements for each call: one that ran before its table
# went still fails where it is prepared.
@pytest.mark.parametrize("schema, table, call, sqlite_step, pg_step",
                         [case for case in ROLLUP_PREPARES if case[3].startswith("consolidate_")])
def test_a_typed_consolidation_run_before_its_table_went_fails_at_its_prepare(db, schema, table, call, sqlite_step,
                                                                            pg_step):
    e = db.engine()
    call(e)
    assert_fails_once_dropped(db, e, schema, table, call, sqlite_step, pg_step)

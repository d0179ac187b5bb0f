"""The listing rows (per trace, per task, first per task and scope) after the engine's erasure and
retention and after events removed or changed beside the engine: on both backends each table holds
exactly the rows its events make. On SQLite, removing the events of one large trace, of its older
half, or of one agent spread through a large task costs in proportion to the events removed."""
import datetime
import json
import os
import sqlite3
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, execute, query, unique  # noqa: E402

BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
TRACE_COLUMNS = ("trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, "
                 "signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id")
TASK_COLUMNS = "task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id"
FIRST_COLUMNS = "task_id, cohort_scope, cohort_target_id"
# Each listing table, its columns, its stored times and the aggregate of the events that makes them.
LISTINGS = [
    ("trace_summary_rows", TRACE_COLUMNS, "started_at, completed_at", "MIN(ts) AS started_at, MAX(ts) AS completed_at",
     "1=1"),
    ("task_summary_rows", TASK_COLUMNS, "started_at", "MIN(ts) AS started_at", "task_id IS NOT NULL"),
    ("task_first_rows", FIRST_COLUMNS, "started_at", "MIN(ts) AS started_at", "task_id IS NOT NULL"),
]


def at(seconds):
    return (BASE + datetime.timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def stored_at(db, seconds):
    """The instant as a literal of the backend's stored form."""
    text = at(seconds)
    return "'" + (text[:-1] + "+00:00" if db.kind == "sqlite" else text) + "'"


def ordered(rows):
    return sorted(rows, key=lambda r: tuple((v is None, v or "") for v in r))


def assert_listings_follow_the_events(db):
    events = db.table("trace_events")
    for table, columns, times, made, where in LISTINGS:
        stored = query(db.dsn, f"SELECT {columns}, {times} FROM {db.table(table)}")
        want = query(db.dsn, f"SELECT {columns}, {made} FROM {events} WHERE {where} GROUP BY {columns}")
        assert ordered(stored) == ordered(want), table


def send(signer, trace_id, task, agent, seconds, scope="federation", target=None):
    kinds = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]
    comps = [component(kinds[i % 4], {"attempt_index": 0, "cognitive_state": "work"}, ts=at(s))
             for i, s in enumerate(seconds)]
    extra = {"cohort_scope": scope, "cohort_target_id": target} if target else {}
    t = signer.trace(components=comps, agent_id_hash=agent, trace_id=trace_id, task_id=task, **extra)
    out = signer.engine.receive_and_dizoziz(batch([t]))
    assert out["trace_events_inserted"] == len(seconds)


@pytest.fixture
def signer(fresh_db, tmp_path):
    s = Signer(fresh_db.dsn, tmp_path)
    yield s
    s.engine.close()


def test_listing_rows_follow_erasure_retention_and_changes_beside_the_engine(signer, fresh_db):
    a, b, c = unique("agent-a"), unique("agent-b"), unique("agent-c")
    long_trace, long_task, spread_task = unique("long"), unique("long-task"), unique("spread")
    # One long trace of agent a, sent again in part by agent c (a second row of the same trace);
    # agent b's trace in the same task between a's events; a private trace; a trace of no task; a
    # task whose traces come from five agents.
    send(signer, long_trace, long_task, a, [10 * i for i in range(40)])
    send(signer, long_trace, long_task, c, [10 * i + 5 for i in range(5, 15)])
    send(signer, unique("b"), long_task, b, [10 * i + 3 for i in range(0, 40, 3)])
    send(signer, unique("private"), unique("private-task"), a, [7, 207], scope="self", target=signer.key_id)
    send(signer, unique("no-task"), None, a, [50, 150])
    agents = [unique(f"agent-{i}") for i in range(5)]
    for i, agent in enumerate(agents):
        send(signer, unique("spread"), spread_task, agent, [100 + i, 300 - i])
    assert_listings_follow_the_events(fresh_db)

    e = signer.engine
    events = fresh_db.table("trace_events")
    # The engine's erasure of one agent: its trace in the long task, and one of the spread task's
    # agents, the one holding that task's first event.
    assert e.delete_traces_for_agent_id_hash(b)["trace_events"] == 14
    assert e.delete_traces_for_agent_id_hash(agents[0])["trace_events"] == 2
    assert_listings_follow_the_events(fresh_db)

    # Retention of the events older than second 95: the long trace's first ten events of a and
    # c's first four, in the middle of a's; the private trace's first; the first of the trace of no
    # task.
    e.set_retention(events, 3600, "ts")
    now = (BASE + datetime.timedelta(seconds=95 + 3600)).isoformat()
    reports = {r["table_name"]: r for r in json.loads(e.run_retention(now))}
    assert reports[events]["rows_deleted"] == 10 + 1 + 4 + 1
    assert_listings_follow_the_events(fresh_db)

    # Beside the engine: the long trace's last event, c's events in the middle of its span; then
    # one event moved past the trace's end, one moved to another agent, one moved to another task.
    execute(fresh_db.dsn, f"DELETE FROM {events} WHERE trace_id = '{long_trace}' AND ts = {stored_at(fresh_db, 390)}")
    execute(fresh_db.dsn, f"DELETE FROM {events} WHERE agent_id_hash = '{c}' AND ts > {stored_at(fresh_db, 100)} "
                          f"AND ts < {stored_at(fresh_db, 130)}")
    assert_listings_follow_the_events(fresh_db)
    execute(fresh_db.dsn, f"UPDATE {events} SET ts = {stored_at(fresh_db, 5000)} WHERE trace_id = '{long_trace}' "
                          f"AND ts = {stored_at(fresh_db, 200)}")
    execute(fresh_db.dsn, f"UPDATE {events} SET agent_id_hash = '{b}' WHERE trace_id = '{long_trace}' "
                          f"AND ts = {stored_at(fresh_db, 100)}")
    execute(fresh_db.dsn, f"UPDATE {events} SET task_id = '{spread_task}' WHERE trace_id = '{long_trace}' "
                          f"AND ts = {stored_at(fresh_db, 110)}")
    assert_listings_follow_the_events(fresh_db)

    # And the task listing reads them: every public task at its first public event, newest first.
    firsts = query(fresh_db.dsn, f"SELECT task_id, MIN(ts) FROM {events} WHERE task_id IS NOT NULL "
                                 "AND cohort_scope = 'federation' GROUP BY task_id")
    want = sorted(((instant(t), task) for task, t in firsts), reverse=True)
    items = json.loads(e.list_tasks("{}", None, 100, None))["items"]
    assert [(instant(i["earliest_at"]), i["task_id"]) for i in items] == want


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace(" ", "T"))


# ---- the cost of removing events on SQLite, counted in SQLite's own steps -------------------------

# `n` events stored beside the engine, second i for event i, in a trace and task of their own per
# agent `agent_of(i)` (an SQL expression of i), or all in one task; and the listing rows ingest
# would have written for them.
def seed_sql(n, agent_of, one_task):
    task = "'task'" if one_task else "'task-' || " + agent_of
    return (
        f"WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i + 1 < {n}) "
        "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_id_hash, "
        "agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
        f"SELECT 'trace-' || {agent_of}, 'th', {task}, 'DMA_RESULTS', 0, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1772323200 + i, 'unixepoch'), " + agent_of + ", 'n', 'detailed', '{}', "
        "'s', 'k', '2.7.9', 'federation' FROM s;"
        f"INSERT INTO trace_summary_rows ({TRACE_COLUMNS}, started_at, completed_at) SELECT {TRACE_COLUMNS}, MIN(ts), "
        f"MAX(ts) FROM trace_events GROUP BY {TRACE_COLUMNS};"
        f"INSERT INTO task_summary_rows ({TASK_COLUMNS}, started_at, completed_at) SELECT {TASK_COLUMNS}, MIN(ts), "
        f"MAX(ts) FROM trace_events GROUP BY {TASK_COLUMNS};")


# What is removed, from which store: one agent's single trace of n events (an erasure); the older
# half of that trace (a retention pass); one agent of ten whose traces share one task (an erasure of
# a tenth of the task, the agent's events spread through it).
REMOVALS = [
    ("a trace erased", "'a'", False, "DELETE FROM trace_events WHERE agent_id_hash = 'a'"),
    ("a trace's older half retired", "'a'", False, "DELETE FROM trace_events WHERE ts < :half"),
    ("an agent spread through a task erased", "'a' || (i % 10)", True,
     "DELETE FROM trace_events WHERE agent_id_hash = 'a0'"),
]


def removal_steps(path, n, agent_of, one_task, delete):
    """SQLite's virtual machine steps (in hundreds) of `delete` over `n` seeded events, listing
    triggers included; the seed and the delete are rolled back after."""
    con = sqlite3.connect(path, isolation_level=None)
    try:
        con.execute("BEGIN")
        for statement in seed_sql(n, agent_of, one_task).split(";"):
            if statement.strip():
                con.execute(statement)
        half = con.execute("SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 1772323200 + ?, 'unixepoch')",
                           (n // 2,)).fetchone()[0]
        steps = [0]

        def tick():
            steps[0] += 1
            return 0

        con.set_progress_handler(tick, 100)
        con.execute(delete, {"half": half})
        con.set_progress_handler(None, 0)
        con.execute("ROLLBACK")
        return steps[0]
    finally:
        con.close()


@pytest.mark.parametrize("what, agent_of, one_task, delete", REMOVALS, ids=[r[0] for r in REMOVALS])
def test_removing_events_on_sqlite_costs_in_proportion_to_them(tmp_path, what, agent_of, one_task, delete):
    path = tmp_path / "engine.db"
    q.Engine(f"sqlite://{path}", unique("schema")).close()
    q.reset_engine()
    small = removal_steps(str(path), 400, agent_of, one_task, delete)
    large = removal_steps(str(path), 1200, agent_of, one_task, delete)
    # Three times the events removed, about three times the work; a pass over the trace or task
    # per removed event would be nine times.
    assert large < 4.5 * small, (what, small, large)


# ---- what removing events builds per event on SQLite ---------------------------------------------

# The statements that remove events or listing rows: an erasure's, a retention pass's, and what
# the event triggers do to the per-task rows (whose own triggers keep the first rows).
REMOVING_STATEMENTS = [
    "DELETE FROM trace_events WHERE agent_id_hash = 'a'",
    "DELETE FROM trace_events WHERE ts < '2026-03-01T00:00:00+00:00'",
    "DELETE FROM task_summary_rows WHERE task_id = 't'",
    "UPDATE task_summary_rows SET started_at = '2026-03-01T00:00:00+00:00' WHERE task_id = 't'",
]


@pytest.mark.parametrize("statement", REMOVING_STATEMENTS)
def test_removing_events_on_sqlite_builds_no_temporary_table_per_row(tmp_path, statement):
    # A trigger statement that builds a temporary b-tree (an IN list of a subquery, an INSERT from a
    # SELECT into a table with triggers) builds it, with a page cache of its own, each time the
    # trigger runs: once per removed event, whose allocations came to cost more than the rows' work.
    # The statement's program lists its triggers' programs after its own, each from an Init whose
    # comment names the trigger (the statement itself may build one, once).
    path = tmp_path / "engine.db"
    q.Engine(f"sqlite://{path}", unique("schema")).close()
    q.reset_engine()
    con = sqlite3.connect(str(path))
    try:
        program = [(row[1], row[5]) for row in con.execute("EXPLAIN " + statement)]
    finally:
        con.close()
    starts = [i for i, (op, note) in enumerate(program) if op == "Init" and str(note).startswith("-- TRIGGER")]
    assert starts, statement
    in_triggers = [op for op, _ in program[starts[0]:]]
    assert in_triggers.count("OpenEphemeral") == 0

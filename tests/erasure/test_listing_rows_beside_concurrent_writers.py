"""The listing rows of traces and tasks while several writers change one trace's or task's events at
once: two removals that meet (a statement beside the engine holding its transaction open while a
second removal of other events of the same trace waits for it), and the engine's ingest, erasure and
retention running side by side over shared traces and tasks. Afterwards each listing table holds
exactly the rows the events make, the count and the listing of every agent agree with its events,
and no call failed."""
import datetime
import json
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import (Session, Signer, batch, component, in_thread, query, unique,  # noqa: E402
                            wait_until_blocked_by, writer_waits_for)

BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
TRACE_COLUMNS = ("trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, "
                 "signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id")
TASK_COLUMNS = "task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id"
FIRST_COLUMNS = "task_id, cohort_scope, cohort_target_id"
# Each listing table, its columns, its stored times, the aggregate of the events that makes them,
# and which events count.
LISTINGS = [
    ("trace_summary_rows", TRACE_COLUMNS, "started_at, completed_at", "MIN(ts), MAX(ts)", "1=1"),
    ("task_summary_rows", TASK_COLUMNS, "started_at", "MIN(ts)", "task_id IS NOT NULL"),
    ("task_first_rows", FIRST_COLUMNS, "started_at", "MIN(ts)", "task_id IS NOT NULL"),
]


def at(seconds):
    return (BASE + datetime.timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def stored_at(dsn, seconds):
    """The instant as a literal of the backend's stored form."""
    text = at(seconds)
    return "'" + (text[:-1] + "+00:00" if dsn.startswith("sqlite") else text) + "'"


def table(dsn, name):
    return name if dsn.startswith("sqlite") else f"quarnvorn.{name}"


def ordered(rows):
    return sorted(rows, key=lambda r: tuple((v is None, v or "") for v in r))


def assert_listings_follow_the_events(engine, dsn):
    events = table(dsn, "trace_events")
    for name, columns, times, made, where in LISTINGS:
        stored = query(dsn, f"SELECT {columns}, {times} FROM {table(dsn, name)}")
        want = query(dsn, f"SELECT {columns}, {made} FROM {events} WHERE {where} GROUP BY {columns}")
        assert ordered(stored) == ordered(want), name
    # A task row's last time bounds its events from above.
    short = query(dsn, f"SELECT r.task_id FROM {table(dsn, 'task_summary_rows')} AS r WHERE r.completed_at < "
                       f"(SELECT MAX(e.ts) FROM {events} AS e WHERE e.task_id = r.task_id AND e.agent_id_hash = "
                       "r.agent_id_hash)")
    assert short == []
    # The count and the listing of each agent's traces: the traces its events are in.
    traces = {}
    for agent, trace in query(dsn, f"SELECT DISTINCT agent_id_hash, trace_id FROM {events}"):
        traces.setdefault(agent, set()).add(trace)
    agents = {a for (a,) in query(dsn, f"SELECT DISTINCT agent_id_hash FROM {table(dsn, 'trace_summary_rows')}")}
    for agent in agents | set(traces):
        flt = json.dumps({"agent_id_hash": agent})
        items = json.loads(engine.list_trace_summaries(flt, None, 100))["items"]
        assert engine.count_traces(flt) == len(items) == len(traces.get(agent, ())), agent
        assert {i["trace_id"] for i in items} == traces.get(agent, set()), agent


def signed(signer, trace_id, task, agent, seconds):
    kinds = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]
    comps = [component(kinds[i % 4], {"attempt_index": 0, "cognitive_state": "work"}, ts=at(s))
             for i, s in enumerate(seconds)]
    return signer.trace(components=comps, agent_id_hash=agent, trace_id=trace_id, task_id=task)


@pytest.fixture
def signer(backend_dsn, tmp_path):
    from fresh_database import fresh_database

    with fresh_database(backend_dsn, tmp_path, "quarn_meet_") as (kind, dsn, path):
        s = Signer(dsn, tmp_path)
        yield s
        s.engine.close()


# The second removal, which meets the first: the events of agent 2 in trace `two` go (or move to
# another trace) beside the engine or through it, while the first removal of agent 1's events holds
# its transaction open. Agent 2's events are the trace's oldest, so retention at second 50 takes
# exactly them.
SECOND_REMOVALS = [
    ("a DELETE beside the engine", "raw", "DELETE FROM {events} WHERE agent_id_hash = '{agent}'"),
    ("an UPDATE beside the engine moving the events", "raw",
     "UPDATE {events} SET trace_id = '{trace}-moved', task_id = NULL WHERE agent_id_hash = '{agent}'"),
    ("the engine's erasure", "erase", None),
    ("the engine's retention", "retain", None),
]


@pytest.mark.parametrize("how, kind, statement", SECOND_REMOVALS, ids=[r[0] for r in SECOND_REMOVALS])
def test_two_removals_that_meet_leave_the_rows_of_the_events_left(signer, how, kind, statement):
    dsn, e = signer.dsn, signer.engine
    events = table(dsn, "trace_events")
    trace, task = unique("two"), unique("two-task")
    a1, a2, a3 = unique("s-a1"), unique("s-a2"), unique("s-a3")
    body = [signed(signer, trace, task, a1, [100, 110, 120]), signed(signer, trace, task, a2, [10, 20, 30]),
            signed(signer, trace, task, a3, [200, 210, 220])]
    assert e.receive_and_dizoziz(batch(body))["trace_events_inserted"] == 9
    if kind == "retain":
        e.set_retention(events, 3600, "ts")
    assert_listings_follow_the_events(e, dsn)

    first, second, thread = Session(dsn), None, None
    try:
        first.run("BEGIN")
        first.run(f"DELETE FROM {events} WHERE agent_id_hash = '{a1}'")
        if kind == "raw":
            second = Session(dsn)
            second.send(statement.format(events=events, agent=a2, trace=trace))
        elif kind == "erase":
            thread, out = in_thread(lambda: e.delete_traces_for_agent_id_hash(a2))
        else:
            now = (BASE + datetime.timedelta(seconds=50 + 3600)).isoformat()
            thread, out = in_thread(lambda: e.run_retention(now))
        wait_until_blocked_by(dsn, first.pid)
        first.run("COMMIT")
        if second is not None:
            second.read()
        if thread is not None:
            thread.join()
            assert "error" not in out, out
    finally:
        first.close()
        if second is not None:
            second.close()
        if thread is not None:
            thread.join()

    # Only agent 3's events are left in the trace; agent 2's are gone, or in a trace of their own.
    assert query(dsn, f"SELECT agent_id_hash, COUNT(*) FROM {events} WHERE trace_id = '{trace}' "
                      "GROUP BY agent_id_hash") == [[a3, "3"]]
    moved = 1 if statement and statement.startswith("UPDATE") else 0
    for agent, count in ((a1, 0), (a2, moved), (a3, 1)):
        flt = json.dumps({"agent_id_hash": agent})
        assert e.count_traces(flt) == len(json.loads(e.list_trace_summaries(flt, None, 10))["items"]) == count
    assert_listings_follow_the_events(e, dsn)
    first_times = query(dsn, f"SELECT started_at FROM {table(dsn, 'task_first_rows')} WHERE task_id = '{task}'")
    assert first_times == query(dsn, f"SELECT MIN(ts) FROM {events} WHERE task_id = '{task}'")


# ---- the listing-row locks come before any event row (PostgreSQL) ---------------------------------

# A session beside the engine holds the listing-row lock of one trace or one task, alone (as a
# writer that makes rows again takes it) or shared (as a batch takes its tasks'): (writer, what the
# session holds, held shared, whether the writer waits for it). A writer that waits is seen waiting
# before it holds any event row of that trace or task: the session can still lock every one of
# them. A batch waits only for a lock held alone, the erasure and retention for either; the erasure
# and retention wait for a task's lock though the session holds none of its traces'. A session that
# holds the locks of more than 256 traces or tasks holds them by the kind's one lock, which keeps
# out a batch of any one of them.
HELD_LOCKS = [
    ("ingest", "trace", False, True),
    ("ingest", "task", False, True),
    ("ingest", "257 traces", False, True),
    ("ingest", "257 tasks", False, True),
    ("ingest", "task", True, False),
    ("erasure", "trace", False, True),
    ("erasure", "task", False, True),
    ("erasure", "task", True, True),
    ("retention", "trace", False, True),
    ("retention", "task", False, True),
    ("retention", "task", True, True),
]


@pytest.mark.parametrize("writer, held, shared, waits", HELD_LOCKS,
                         ids=[f"{w}-{h}-{'shared' if s else 'alone'}" for w, h, s, _ in HELD_LOCKS])
def test_a_writer_waits_for_the_listing_row_locks_before_it_holds_an_event_row(signer, writer, held, shared, waits):
    dsn, e = signer.dsn, signer.engine
    if dsn.startswith("sqlite"):
        pytest.skip("a SQLite writer holds the database's write lock from BEGIN: listing rows have no locks of their own")
    events = table(dsn, "trace_events")
    trace, other, task = unique("held"), unique("held-other"), unique("held-task")
    a, b = unique("h-a"), unique("h-b")
    # Agent a's trace in the task, all older than retention keeps (second < 50); agent b's trace in
    # the same task, one event older.
    body = [signed(signer, trace, task, a, [10, 20, 30]), signed(signer, other, task, b, [15, 400])]
    assert e.receive_and_dizoziz(batch(body))["trace_events_inserted"] == 5
    e.set_retention(events, 3600, "ts")
    write = {
        # A batch of the held trace, or of a new trace in the held task.
        "ingest": lambda: e.receive_and_dizoziz(batch([signed(signer, trace, task, a, [40, 50])] if "trace" in held
                                                      else [signed(signer, unique("held-new"), task, b, [5, 500])])),
        "erasure": lambda: e.delete_traces_for_agent_id_hash(a),
        "retention": lambda: e.run_retention((BASE + datetime.timedelta(seconds=50 + 3600)).isoformat()),
    }[writer]
    ids = {"trace": f"ARRAY['{trace}']", "task": f"ARRAY['{task}']"}
    for kind, one in (("traces", trace), ("tasks", task)):
        ids[f"257 {kind}"] = f"ARRAY['{one}'] || ARRAY(SELECT 'held-' || i FROM generate_series(1, 256) AS i)"
    lock = (f"{ids[held]}, NULL" if "trace" in held else f"NULL, {ids[held]}") + (", true" if shared else "")

    holder, thread = Session(dsn), None
    try:
        holder.run("CREATE FUNCTION pg_temp.try_lock(t text, k text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
                   "PERFORM 1 FROM quarnvorn.trace_events WHERE trace_id = t OR task_id = k ORDER BY event_id "
                   "FOR UPDATE NOWAIT; RETURN 'locked'; EXCEPTION WHEN lock_not_available THEN RETURN 'busy'; END $$")
        holder.run("BEGIN")
        holder.run(f"SELECT quarnvorn.listing_rows_lock({lock})")
        thread, out = in_thread(write)
        assert writer_waits_for(dsn, holder.pid, thread) == waits
        assert holder.run(f"SELECT pg_temp.try_lock('{trace}', '{task}')") == ["locked"]
        holder.run("COMMIT")
        thread.join()
        assert "error" not in out, out
    finally:
        holder.close()
        if thread is not None:
            thread.join()
    assert_listings_follow_the_events(e, dsn)


# ---- the engine's writers side by side -------------------------------------------------------------

SHARED_TRACES, SHARED_TASKS, AGENTS = 6, 4, 5
SENDERS, BATCHES, ERASERS, ERASURES, RETENTIONS = 4, 12, 2, 8, 8


def test_ingest_erasure_and_retention_side_by_side_keep_every_listing_row_true(signer):
    dsn, e = signer.dsn, signer.engine
    events = table(dsn, "trace_events")
    traces = [unique(f"shared-{i}") for i in range(SHARED_TRACES)]
    tasks = [unique(f"task-{i}") for i in range(SHARED_TASKS)]
    agents = [unique(f"agent-{i}") for i in range(AGENTS)]
    # Every sender's batches name the shared traces and tasks in its own order, each trace with
    # events of one agent, some older than retention keeps (second < 300); every third batch is
    # sent a second time, so that some of its events meet stored ones.
    plans = []
    for s in range(SENDERS):
        bodies = []
        for b in range(BATCHES):
            body = []
            for k in range(3):
                i = (s * 7 + b * 3 + k) % SHARED_TRACES
                base = 10 * (s * BATCHES + b) + k
                seconds = [base % 600, base % 600 + 400, base % 600 + 800]
                body.append(signed(signer, traces[i], tasks[(i + b) % SHARED_TASKS], agents[(s + b + k) % AGENTS],
                                   seconds))
            bodies.append(batch(body))
            if b % 3 == 2:
                bodies.append(bodies[-1])
        plans.append(bodies)
    e.set_retention(events, 3600, "ts")
    retire_at = (BASE + datetime.timedelta(seconds=300 + 3600)).isoformat()

    failures, calls = [], [0]
    lock = threading.Lock()

    def guarded(fn):
        def run(*args):
            try:
                fn(*args)
                with lock:
                    calls[0] += 1
            except Exception as x:  # noqa: BLE001 - every failure is reported below
                with lock:
                    failures.append(repr(x))
        return run

    def send(bodies):
        for body in bodies:
            guarded(e.receive_and_dizoziz)(body)

    def erase(w):
        for r in range(ERASURES):
            guarded(e.delete_traces_for_agent_id_hash)(agents[(w + 2 * r) % AGENTS])

    def retire():
        for _ in range(RETENTIONS):
            guarded(e.run_retention)(retire_at)

    workers = ([threading.Thread(target=send, args=(p,)) for p in plans] +
               [threading.Thread(target=erase, args=(w,)) for w in range(ERASERS)] +
               [threading.Thread(target=retire)])
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert failures == []
    assert calls[0] == sum(len(p) for p in plans) + ERASERS * ERASURES + RETENTIONS
    assert_listings_follow_the_events(e, dsn)
    # Retention ran last of nothing in particular: one more run leaves only events it keeps, and
    # the rows follow again.
    e.run_retention(retire_at)
    assert query(dsn, f"SELECT COUNT(*) FROM {events} WHERE ts < {stored_at(dsn, 300)}") == [["0"]]
    assert_listings_follow_the_events(e, dsn)

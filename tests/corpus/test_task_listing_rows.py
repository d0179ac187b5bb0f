"""The task listing over tasks whose events interleave in time, that arrive in several batches and
under several agents, after trace erasure and after events are removed or changed beside the
engine, and over per-task rows the schema migration made from stored events: on both backends,
each page is what the stored events say."""
import datetime
import json
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, execute, open_span_rows, query, unique  # noqa: E402

BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
TASK_COLUMNS = "task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id, started_at"


def at(seconds):
    return (BASE + datetime.timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def at_micros(micros):
    return (BASE + datetime.timedelta(microseconds=micros)).isoformat().replace("+00:00", "Z")


def seconds_of(text):
    return (datetime.datetime.fromisoformat(text.replace("Z", "+00:00")) - BASE).total_seconds()


class Store:
    """A signer's engine and a model of the events it stored: (task, agent, second, scope, target)."""

    def __init__(self, signer):
        self.signer = signer
        self.events = []

    def send(self, task, agent, seconds, scope="federation", target=None):
        kinds = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]
        comps = [component(kinds[i % 4], {"attempt_index": 0}, ts=at(s)) for i, s in enumerate(seconds)]
        extra = {"cohort_scope": scope, "cohort_target_id": target} if target else {}
        t = self.signer.trace(components=comps, agent_id_hash=agent, task_id=task, **extra)
        out = self.signer.engine.receive_and_dizoziz(batch([t]))
        assert out["trace_events_inserted"] == len(seconds)
        self.events += [(task, agent, s, scope, target) for s in seconds]

    def expected(self, agent, caller):
        """(earliest, latest) per visible task, in the listing's order (newest first, ties by id)."""
        spans = {}
        for task, a, s, scope, target in self.events:
            if agent is not None and a != agent:
                continue
            if scope == "self" and target != caller:
                continue
            lo, hi = spans.get(task, (s, s))
            spans[task] = (min(lo, s), max(hi, s))
        return sorted(spans.items(), key=lambda kv: (kv[1][0], kv[0]), reverse=True)

    def check(self, agents, callers):
        e = self.signer.engine
        for agent in [None] + agents:
            flt = json.dumps({"agent_id_hash": agent} if agent else {})
            for caller in callers:
                got, cursor = [], None
                while True:
                    page = json.loads(e.list_tasks(flt, cursor, 2, caller))
                    got += page["items"]
                    if page["next_cursor"] is None:
                        break
                    cursor = json.dumps(page["next_cursor"])
                assert [(i["task_id"], (seconds_of(i["earliest_at"]), seconds_of(i["latest_at"]))) for i in got] \
                    == self.expected(agent, caller), (agent, caller)


@pytest.fixture
def store(fresh_db, tmp_path):
    signer = Signer(fresh_db.dsn, tmp_path)
    yield Store(signer)
    signer.engine.close()


def fill(store):
    """Tasks open while newer ones start (task i at second i, its traces 1000 s apart), under two
    agents, one of them private to the signer, one sent by both agents, one sent again later with
    an earlier event."""
    a, b = unique("agent-a"), unique("agent-b")
    ids = [unique(f"task{i}") for i in range(8)]
    for i, task in enumerate(ids[:7]):
        agent = a if i % 3 else b
        store.send(task, agent, [i, i + 1000])
        store.send(task, agent, [i + 2000])
    store.send(ids[7], a, [7, 1007], scope="self", target=store.signer.key_id)
    shared, again = unique("shared"), unique("again")
    store.send(shared, a, [2.5, 3000])
    store.send(shared, b, [0.5, 500])
    store.send(again, a, [3.5, 1003.5])
    store.send(again, a, [0.25, 5000])
    return a, b, ids


def test_interleaved_tasks_list_as_their_events_say(store):
    a, b, _ = fill(store)
    store.check([a, b], [None, store.signer.key_id])
    # A window that cuts every task's first event off: each task is placed at its first event inside.
    e = store.signer.engine
    flt = json.dumps({"time_window": {"since": at(600), "until": at(2500)}})
    items = json.loads(e.list_tasks(flt, None, 100, None))["items"]
    starts = [(seconds_of(i["earliest_at"]), i["task_id"]) for i in items]
    assert starts == sorted(starts, reverse=True)
    assert starts[0][0] == 1006 and min(s for s, _ in starts) == 1000 and len(items) == 8


def windowed(store, since, until, agent, caller):
    """(earliest, latest) of each task over its visible events inside [since, until), newest first."""
    spans = {}
    for task, a, s, scope, target in store.events:
        if not since <= s < until or (agent is not None and a != agent) or (scope == "self" and target != caller):
            continue
        lo, hi = spans.get(task, (s, s))
        spans[task] = (min(lo, s), max(hi, s))
    return sorted(spans.items(), key=lambda kv: (kv[1][0], kv[0]), reverse=True)


# (since, until) in seconds from BASE: the whole store, windows that cut into tasks' first events
# (some open across the window with no event inside it), one inside the gaps, one that ends before
# most tasks begin, an empty one.
WINDOWS = [(-10, 6000), (600, 2500), (0.5, 3.5), (2.5, 1003.5), (1500, 1900), (-10, 1), (5, 5), (1000, 1001)]


def add_windowed_tasks(store, a, b):
    """Tasks whose events lie on both sides of the windows and none inside some: one whose two agents'
    events interleave, one with equal first times under both agents."""
    gap, mixed, twins = unique("gap"), unique("mixed"), unique("twins")
    store.send(gap, a, [1, 5000])
    store.send(mixed, a, [700, 1600])
    store.send(mixed, b, [650, 1650])
    store.send(twins, a, [1000, 1200])
    store.send(twins, b, [1000, 1100])


def check_windows(store, agents, limits, windows=WINDOWS):
    e = store.signer.engine
    for since, until in windows:
        for agent in [None] + agents:
            flt = {"time_window": {"since": at(since), "until": at(until)}}
            if agent:
                flt["agent_id_hash"] = agent
            flt = json.dumps(flt)
            for caller in (None, store.signer.key_id):
                want = windowed(store, since, until, agent, caller)
                for limit in limits:
                    got, cursor = [], None
                    while True:
                        page = json.loads(e.list_tasks(flt, cursor, limit, caller))
                        got += [(i["task_id"], (seconds_of(i["earliest_at"]), seconds_of(i["latest_at"])))
                                for i in page["items"]]
                        if page["next_cursor"] is None:
                            break
                        cursor = json.dumps(page["next_cursor"])
                    assert got == want, (since, until, agent, caller, limit)


def test_windowed_pages_place_each_task_at_its_first_event_inside(store):
    a, b, _ = fill(store)
    add_windowed_tasks(store, a, b)
    check_windows(store, [a, b], [1, 2, 100])


def test_windowed_pages_agree_after_many_tasks_began_before_the_window(store):
    # More tasks open across every window's start (begun before it, a last event after its end) than
    # a small page's row walk looks up, so small pages over the windows that hold few events walk
    # the events while the other pages walk the rows: both answer as the events say.
    a, b, _ = fill(store)
    add_windowed_tasks(store, a, b)
    early = [unique(f"early{i}") for i in range(300)]
    comps = [component("THOUGHT_START", {"attempt_index": 0}, ts=at(-5)),
             component("ACTION_RESULT", {"attempt_index": 0}, ts=at(7000))]
    out = store.signer.engine.receive_and_dizoziz(batch([store.signer.trace(components=comps, agent_id_hash=a,
                                                                            task_id=t) for t in early]))
    assert out["trace_events_inserted"] == 2 * len(early)
    store.events += [(t, a, s, "federation", None) for t in early for s in (-5, 7000)]
    check_windows(store, [a, b], [2, 1000])


def test_erasure_and_changed_events_keep_the_listing_true(store, fresh_db):
    a, b, ids = fill(store)
    e = store.signer.engine
    # Erasure of one agent's traces: its tasks go, a task both agents sent keeps the other's events.
    e.delete_traces_for_agent(b, store.signer.key_id)
    store.events = [ev for ev in store.events if ev[1] != b]
    store.check([a, b], [None, store.signer.key_id])
    events = fresh_db.table("trace_events")
    dsn = fresh_db.dsn
    # A task's first event, all of another task, beside the engine; a task made private; a task's
    # event moved earlier and one moved to another task.
    first = ids[1]
    execute(dsn, f"DELETE FROM {events} WHERE task_id = '{first}' AND event_type = 'THOUGHT_START' "
                 "AND ts = (SELECT MIN(ts) FROM " + events + f" WHERE task_id = '{first}')")
    execute(dsn, f"DELETE FROM {events} WHERE task_id = '{ids[2]}'")
    store.events = [ev for ev in store.events if not ((ev[0] == first and ev[2] == 1) or ev[0] == ids[2])]
    execute(dsn, f"UPDATE {events} SET cohort_scope = 'self', cohort_target_id = 'someone' WHERE task_id = '{ids[4]}'")
    store.events = [(t, ag, s, "self", "someone") if t == ids[4] else (t, ag, s, sc, tg)
                    for t, ag, s, sc, tg in store.events]
    moved = "2026-02-28T00:00:00+00:00" if fresh_db.kind == "sqlite" else "2026-02-28T00:00:00Z"
    execute(dsn, f"UPDATE {events} SET ts = '{moved}' WHERE task_id = '{ids[5]}' AND event_type = 'DMA_RESULTS'")
    store.events = [(t, ag, -86400 if (t == ids[5] and s == 1005) else s, sc, tg)
                    for t, ag, s, sc, tg in store.events]
    execute(dsn, f"UPDATE {events} SET task_id = '{ids[7]}' WHERE task_id = '{ids[1]}' AND event_type = 'DMA_RESULTS'")
    store.events = [(ids[7] if (t == ids[1] and s == 1001) else t, ag, s, sc, tg)
                    for t, ag, s, sc, tg in store.events]
    store.check([a, b], [None, store.signer.key_id])
    # A task's first event moved past its last, another task's last event moved later: windows that
    # begin after their old last events find them open at their start.
    later = "2026-03-01T01:31:40+00:00" if fresh_db.kind == "sqlite" else "2026-03-01T01:31:40Z"
    execute(dsn, f"UPDATE {events} SET ts = '{later}' WHERE task_id = '{ids[7]}' AND event_type = 'THOUGHT_START'")
    store.events = [(t, ag, 5500 if (t == ids[7] and s == 7) else s, sc, tg) for t, ag, s, sc, tg in store.events]
    latest = "2026-03-01T01:33:20+00:00" if fresh_db.kind == "sqlite" else "2026-03-01T01:33:20Z"
    execute(dsn, f"UPDATE {events} SET ts = '{latest}' WHERE task_id = '{ids[5]}' AND ts = (SELECT MAX(ts) FROM "
                 f"{events} WHERE task_id = '{ids[5]}')")
    store.events = [(t, ag, 5600 if (t == ids[5] and s == 2005) else s, sc, tg) for t, ag, s, sc, tg in store.events]
    check_windows(store, [a, b], [2, 100], WINDOWS + [(4000, 6000), (2100, 5550)])


def test_tasks_spread_over_agents_and_scopes_list_as_their_events_say(store):
    """Each task's traces come from several agents, and one task's earliest trace is private to the
    signer: every task is listed once, at its earliest event the caller may see."""
    agents = [unique(f"agent-{i}") for i in range(4)]
    tasks = [unique(f"spread{i}") for i in range(6)]
    for i, task in enumerate(tasks):
        for j, agent in enumerate(agents):
            store.send(task, agent, [10 * j + i, 1000 + 10 * j - i])
    store.send(tasks[2], agents[1], [-5], scope="self", target=store.signer.key_id)
    store.send(unique("only-private"), agents[0], [500], scope="self", target=store.signer.key_id)
    store.check(agents[:2], [None, store.signer.key_id])
    # Erasing the agent of every task's first event moves each task to its next agent's.
    store.signer.engine.delete_traces_for_agent_id_hash(agents[0])
    store.events = [ev for ev in store.events if ev[1] != agents[0]]
    store.check(agents[:2], [None, store.signer.key_id])


KINDS = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]

# A bound of a task's row held by two of its events: (the sends of one task as (agent, seconds), the
# events removed beside the engine as (agent, event type, or None for all of the agent's)). The last
# case leaves two rows of one scope that begin together, one of which goes.
TIED_BOUNDS = {
    "first instant twice, the later event removed": ([("a", [0, 0, 10])], ("a", "DMA_RESULTS")),
    "first instant twice, the earlier event removed": ([("a", [0, 0, 10])], ("a", "THOUGHT_START")),
    "last instant twice, one removed": ([("a", [0, 10, 10])], ("a", "ACTION_RESULT")),
    "two agents begin together, one agent's events removed": ([("a", [0, 10]), ("b", [0, 5])], ("b", None)),
}


@pytest.mark.parametrize("case", sorted(TIED_BOUNDS))
def test_a_bound_two_events_held_stays_when_one_goes(store, fresh_db, case):
    sends, removed = TIED_BOUNDS[case]
    agents = {"a": unique("agent-a"), "b": unique("agent-b")}
    tied = unique("tied")
    for agent, seconds in sends:
        store.send(tied, agents[agent], seconds)
    store.send(unique("beside"), agents["a"], [3, 4])
    agent, kind = agents[removed[0]], removed[1]
    condition = f"task_id = '{tied}' AND agent_id_hash = '{agent}'" + (f" AND event_type = '{kind}'" if kind else "")
    execute(fresh_db.dsn, f"DELETE FROM {fresh_db.table('trace_events')} WHERE {condition}")
    seconds = dict((agents[a], secs) for a, secs in sends)[agent]
    gone = [seconds[KINDS.index(kind)]] if kind else list(seconds)
    kept = []
    for ev in store.events:
        if ev[0] == tied and ev[1] == agent and ev[2] in gone:
            gone.remove(ev[2])
            continue
        kept.append(ev)
    store.events = kept
    store.check(list(agents.values()), [None])
    check_windows(store, list(agents.values()), [1, 100], [(-10, 20), (0, 1), (10, 11), (5, 20)])


def test_windowed_pages_find_tasks_open_at_the_start_whatever_their_span_class(store):
    a = unique("agent-a")
    spans = open_span_rows()
    rows = [(unique(f"open{span}us"), [-span / 1e6, 0]) for span in spans]
    state = {"attempt_index": 0}
    traces = [store.signer.trace(components=[component("THOUGHT_START", state, ts=at_micros(-span)),
                                             component("ACTION_RESULT", state, ts=at(0))], agent_id_hash=a, task_id=t)
              for (t, _), span in zip(rows, spans)]
    out = store.signer.engine.receive_and_dizoziz(batch(traces))
    assert out["trace_events_inserted"] == 2 * len(traces)
    store.events += [(t, a, s, "federation", None) for t, secs in rows for s in secs]
    # One task ended just before the window: not listed.
    store.send(unique("closed"), a, [-5, -0.000001])
    assert len(windowed(store, 0, 1, None, None)) == len(spans)
    check_windows(store, [a], [7, 1000], [(0, 1)])


# A task's first row per scope made again by ingest alone: two agents in one task, then a later batch
# that moves a row's first time earlier, (agent, seconds) per batch. Where the moved row was the
# scope's first, the first row is made again from the task's rows: its last time must stay the
# scope's last event, or a window that begins after the moved row's own last event and holds only
# another agent's events leaves the task out though it is open at the window's start.
FIRST_ROW_MOVES = {
    "the first row's agent begins earlier": [("a", [10, 20]), ("b", [30, 100]), ("a", [5])],
    "the first row's agent begins earlier, a third agent holds the last event": [
        ("a", [10, 20]), ("b", [30, 100]), ("c", [40, 200]), ("a", [5])],
    "the other agent begins before the first row": [("a", [10, 20]), ("b", [30, 100]), ("b", [1])],
    "both agents begin earlier, one after the other": [("a", [10, 20]), ("b", [30, 100]), ("a", [5]), ("b", [2])],
}


@pytest.mark.parametrize("case", sorted(FIRST_ROW_MOVES))
def test_windowed_pages_find_a_task_whose_first_row_ingest_moved_earlier(store, case):
    agents = {name: unique(f"agent-{name}") for name in "abc"}
    moved = unique("moved")
    for agent, seconds in FIRST_ROW_MOVES[case]:
        store.send(moved, agents[agent], seconds)
    store.send(unique("beside"), agents["a"], [3, 4])
    store.check(list(agents.values()), [None])
    check_windows(store, list(agents.values()), [1, 100], [(50, 150), (25, 1000), (150, 250), (21, 35), (-10, 6000)])


def first_rows(db):
    return query(db.dsn, f"SELECT task_id, cohort_scope, cohort_target_id, started_at "
                         f"FROM {db.table('task_first_rows')} ORDER BY task_id, cohort_scope, started_at")


def test_migration_fills_the_first_rows_from_the_task_rows(store, fresh_db):
    fill(store)
    written = first_rows(fresh_db)
    assert len(written) == 10  # a row per task: each task here keeps to one scope
    store.signer.engine.close()
    q.reset_engine()
    table = fresh_db.table("task_first_rows")
    history = "quarn_dizoziz_schema_history" if fresh_db.kind == "sqlite" else "public.quarn_dizoziz_schema_history"
    execute(fresh_db.dsn, f"DROP TABLE {table}; DELETE FROM {history} WHERE version = 113;")
    reopened = q.Engine(fresh_db.dsn, unique("reader"))
    try:
        assert first_rows(fresh_db) == written
        assert len(json.loads(reopened.list_tasks("{}", None, 100, None))["items"]) == 9
    finally:
        reopened.close()


def task_rows(db):
    rows = query(db.dsn, f"SELECT {TASK_COLUMNS} FROM {db.table('task_summary_rows')} "
                         "ORDER BY task_id, agent_id_hash, started_at")
    if db.kind == "sqlite":
        return rows, []
    return rows, query(db.dsn, "SELECT task_id, listing_key FROM quarnvorn.task_summary_rows "
                               "ORDER BY task_id, listing_key")


def test_migration_fills_the_rows_ingest_writes(store, fresh_db):
    fill(store)
    written = task_rows(fresh_db)
    assert len(written[0]) == 11  # a row per task, two for the task both agents sent
    store.signer.engine.close()
    q.reset_engine()
    # The schema as it was before the per-task rows: the migration runs again at the next open,
    # over the events stored so far.
    if fresh_db.kind == "sqlite":
        execute(fresh_db.dsn, "DROP TRIGGER trace_events_task_rows_delete; DROP TRIGGER trace_events_task_rows_update; "
                              "DROP TABLE task_summary_rows; "
                              "DELETE FROM quarn_dizoziz_schema_history WHERE version = 107;")
    else:
        execute(fresh_db.dsn, "DROP TABLE quarnvorn.task_summary_rows; "
                              "DROP TRIGGER trace_events_task_rows_delete ON quarnvorn.trace_events; "
                              "DROP TRIGGER trace_events_task_rows_update ON quarnvorn.trace_events; "
                              "DELETE FROM public.quarn_dizoziz_schema_history WHERE version = 107;")
    reopened = q.Engine(fresh_db.dsn, unique("reader"))
    try:
        assert task_rows(fresh_db) == written
        assert len(json.loads(reopened.list_tasks("{}", None, 100, None))["items"]) == 9
    finally:
        reopened.close()


def test_windowed_pages_find_the_few_tasks_open_across_the_window_among_thousands_begun_before(store):
    # Thousands of tasks ended before every window begins, with spans from a few milliseconds to
    # hours, beside a few that stay open across the windows' starts (from milliseconds to years
    # long): each window's page finds exactly those, as the events say.
    a, b, _ = fill(store)
    add_windowed_tasks(store, a, b)
    spans = [0.004, 0.3, 7, 90, 1500, 4000]
    early = []
    for i in range(2400):
        start = -30000 - 20 * i - spans[i % len(spans)]
        early.append((unique(f"early{i}"), a if i % 2 else b, [start, start + spans[i % len(spans)]]))
    for chunk in range(0, len(early), 400):
        traces = [store.signer.trace(components=[component(kind, {"attempt_index": 0}, ts=at(s))
                                                 for kind, s in zip(["THOUGHT_START", "ACTION_RESULT"], secs)],
                                     agent_id_hash=agent, task_id=t) for t, agent, secs in early[chunk:chunk + 400]]
        out = store.signer.engine.receive_and_dizoziz(batch(traces))
        assert out["trace_events_inserted"] == 2 * len(traces)
        store.events += [(t, agent, s, "federation", None) for t, agent, secs in early[chunk:chunk + 400]
                         for s in secs]
    year = 365 * 86400
    for task, agent, seconds in [(unique("open-ms"), a, [0.999, 1.002, 1500]), (unique("open-min"), b, [-40, 1400]),
                                 (unique("open-day"), a, [-80000, -10, 5.5, 1000.5]),
                                 (unique("open-years"), b, [-20 * year, 1900, 5999]),
                                 (unique("open-ages"), a, [-200 * year, 2.75])]:
        store.send(task, agent, seconds)
    # A task row's last time follows a later trace of the task.
    store.send(unique("open-later"), b, [-3, -2])
    later = store.events[-1][0]
    store.send(later, b, [1003])
    check_windows(store, [a, b], [2, 1000])


# The first rows' triggers that read the per-task rows' last times, the first rows' own last times
# and classes: what a store made before the first rows had them lacks.
SQLITE_FIRST_ROW_TRIGGERS = ["task_summary_rows_first_insert", "task_summary_rows_first_delete",
                             "task_summary_rows_first_update", "task_summary_rows_first_insert_scope",
                             "task_summary_rows_first_update_scope"]


def drop_first_row_classes(db):
    if db.kind == "sqlite":
        execute(db.dsn, "".join(f"DROP TRIGGER {t}; " for t in SQLITE_FIRST_ROW_TRIGGERS) +
                "DROP INDEX task_first_rows_span_order; ALTER TABLE task_first_rows DROP COLUMN span_class; "
                "ALTER TABLE task_first_rows DROP COLUMN completed_at;")
    else:
        execute(db.dsn, "DROP TRIGGER task_summary_rows_first_rows_update ON quarnvorn.task_summary_rows; "
                        "ALTER TABLE quarnvorn.task_first_rows DROP COLUMN span_class, DROP COLUMN completed_at;")


def span_class_of(started, completed):
    """The smallest c with a span below 4^c milliseconds, 21 past 4^20."""
    span = seconds_of(completed) - seconds_of(started)
    return next((c for c in range(21) if span < 0.001 * 4 ** c), 21)


def span_rows(db):
    tasks = query(db.dsn, f"SELECT task_id, agent_id_hash, started_at, completed_at, span_class "
                          f"FROM {db.table('task_summary_rows')} ORDER BY task_id, agent_id_hash, started_at")
    traces = query(db.dsn, f"SELECT trace_id, agent_id_hash, started_at, completed_at, span_class "
                           f"FROM {db.table('trace_summary_rows')} ORDER BY trace_id, agent_id_hash, started_at")
    return tasks, traces


def test_migration_fills_the_last_times_and_span_classes_of_stored_rows(store, fresh_db):
    fill(store)
    store.send(unique("long"), unique("agent-c"), [-3 * 365 * 86400, 10])
    store.send(unique("brief"), unique("agent-c"), [1, 1.0002])
    written = span_rows(fresh_db)
    # Each task row ends at its last event, and every row's class is its span's.
    last = {}
    for task, agent, s, *_ in store.events:
        last[(task, agent)] = max(last.get((task, agent), s), s)
    assert [(t, seconds_of(c)) for t, a, _, c, _ in written[0]] == [(t, last[(t, a)]) for t, a, *_ in written[0]]
    for rows in written:
        assert [int(k) for *_, k in rows] == [span_class_of(s, c) for _, _, s, c, _ in rows]
    assert {int(k) for *_, k in written[0]} >= {0, 19}
    store.signer.engine.close()
    q.reset_engine()
    # The schema as it was before the classes: the migration runs again at the next open, and so
    # does the one that gave the first rows theirs from the per-task rows' last times.
    drop_first_row_classes(fresh_db)
    if fresh_db.kind == "sqlite":
        execute(fresh_db.dsn, "DROP INDEX trace_summary_rows_span_order; DROP INDEX task_summary_rows_span_order; "
                              "DROP TRIGGER task_summary_rows_completed_insert; "
                              "DROP TRIGGER trace_events_task_rows_completed_update; "
                              "ALTER TABLE trace_summary_rows DROP COLUMN span_class; "
                              "ALTER TABLE task_summary_rows DROP COLUMN span_class; "
                              "ALTER TABLE task_summary_rows DROP COLUMN completed_at; "
                              "DELETE FROM quarn_dizoziz_schema_history WHERE version IN (114, 119);")
    else:
        execute(fresh_db.dsn, "ALTER TABLE quarnvorn.trace_summary_rows DROP COLUMN span_class; "
                              "ALTER TABLE quarnvorn.task_summary_rows DROP COLUMN span_class, "
                              "DROP COLUMN completed_at; "
                              "DELETE FROM public.quarn_dizoziz_schema_history WHERE version IN (114, 119);")
    reopened = q.Engine(fresh_db.dsn, unique("reader"))
    try:
        assert span_rows(fresh_db) == written
        flt = json.dumps({"time_window": {"since": at(600), "until": at(2500)}})
        items = json.loads(reopened.list_tasks(flt, None, 100, None))["items"]
        assert [i["task_id"] for i in items] == [t for t, _ in windowed(store, 600, 2500, None, None)]
    finally:
        reopened.close()


# The start of the windows below, and the spans of tasks begun before it: a millisecond under and
# at the bounds of the span classes 5, 6 and 8 (4^c milliseconds), so that the rows found by a
# class's range and those just outside it are both met.
EDGE = 3000
EDGE_SPANS = [0.001 * 4 ** c + d for c in (5, 6, 8) for d in (-0.001, 0, 0.001)]


def fill_spread_edges(store):
    """Tasks whose first event (agent a) lies before EDGE and whose later events come from other
    agents: ending a millisecond before EDGE, at it, a millisecond after it, or long after, for each
    of the spans in EDGE_SPANS; and tasks spread over four agents on both sides of EDGE."""
    agents = [unique(f"edge-agent-{i}") for i in range(4)]
    for i, span in enumerate(EDGE_SPANS):
        start = round(EDGE - span, 3)  # the model's times are the stored ones, to the millisecond
        for j, end in enumerate([round(EDGE - 0.001, 3), EDGE, round(EDGE + 0.001, 3), EDGE + 500]):
            task = unique(f"edge{i}-{j}")
            store.send(task, agents[0], [start])
            store.send(task, agents[1 + j % 3], [end])
            if j == 3:
                store.send(task, agents[2], [round(start + span / 2, 3), EDGE + 900])
    for i in range(6):
        task = unique(f"spread-edge{i}")
        for j, agent in enumerate(agents):
            store.send(task, agent, [EDGE - 40 + 25 * j + i, EDGE + 100 * j - i])
    store.send(unique("edge-private"), agents[3], [EDGE - 1, EDGE + 1], scope="self", target=store.signer.key_id)
    return agents


# Windows that begin at EDGE (and a millisecond either side of it), hold every event, or begin in
# the middle of the spread tasks' spans.
EDGE_WINDOWS = [(EDGE, EDGE + 1000), (EDGE - 0.001, EDGE + 1000), (EDGE + 0.001, EDGE + 1000), (EDGE, EDGE + 0.5),
                (-10 ** 6, 10 ** 6), (EDGE + 150, EDGE + 250), (EDGE - 20, EDGE + 50)]


def test_windowed_pages_over_tasks_spread_over_agents_follow_their_events(store):
    # Each task's rows come from several agents, so the first rows per scope (one per task here)
    # carry the windowed page that names no agent: every window and page size answers as the
    # events say, the tasks begun just inside and just outside a span class's reach included.
    agents = fill_spread_edges(store)
    check_windows(store, agents[:2], [1, 3, 1000], EDGE_WINDOWS)


def micro_class_of(started, completed):
    """span_class_of in whole microseconds, exact at the classes' bounds."""
    span = datetime.datetime.fromisoformat(completed.replace("Z", "+00:00")) - \
        datetime.datetime.fromisoformat(started.replace("Z", "+00:00"))
    micros = span // datetime.timedelta(microseconds=1)
    return next((c for c in range(21) if micros < 1000 * 4 ** c), 21)


def first_row_times(db):
    """Each first row's (task, scope, target, first time, last time, class) beside the times its
    scope's per-task rows give it."""
    first = db.table("task_first_rows")
    rows = db.table("task_summary_rows")
    stored = query(db.dsn, f"SELECT task_id, cohort_scope, cohort_target_id, started_at, completed_at, span_class "
                           f"FROM {first} ORDER BY task_id, cohort_scope")
    made = query(db.dsn, f"SELECT task_id, cohort_scope, MIN(started_at), MAX(completed_at) FROM {rows} "
                         "GROUP BY task_id, cohort_scope, cohort_target_id ORDER BY task_id, cohort_scope")
    return stored, made


def test_first_rows_keep_their_scopes_last_times_and_classes_through_a_schema_upgrade(store, fresh_db):
    fill_spread_edges(store)
    stored, made = first_row_times(fresh_db)
    # Written by ingest: each first row spans its scope's per-task rows, in the class of that span.
    assert [(t, s, a, c) for t, s, _, a, c, _ in stored] == [tuple(m) for m in made]
    # A class read from times a millisecond from its bound may be one too low (SQLite's day numbers).
    assert all(micro_class_of(a, c) - int(k) in (0, 1) for _, _, _, a, c, k in stored)
    assert {int(k) for *_, k in stored} >= {5, 6, 7, 8, 9}
    store.signer.engine.close()
    q.reset_engine()
    # A store made before the first rows kept their last times: the migration fills them from the
    # per-task rows at the next open, and the windowed pages read them.
    drop_first_row_classes(fresh_db)
    history = "quarn_dizoziz_schema_history" if fresh_db.kind == "sqlite" else "public.quarn_dizoziz_schema_history"
    execute(fresh_db.dsn, f"DELETE FROM {history} WHERE version = 119;")
    reopened = q.Engine(fresh_db.dsn, unique("reader"))
    try:
        assert first_row_times(fresh_db)[0] == stored
        for since, until in EDGE_WINDOWS:
            flt = json.dumps({"time_window": {"since": at(since), "until": at(until)}})
            items = json.loads(reopened.list_tasks(flt, None, 1000, None))["items"]
            assert [i["task_id"] for i in items] == [t for t, _ in windowed(store, since, until, None, None)], since
    finally:
        reopened.close()

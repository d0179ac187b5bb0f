"""The summary listing and the trace count over traces that overlap in time, that arrive in several
batches and under several agents, after events are removed or changed beside the engine, and over
per-trace rows the schema migration made from stored events: on both backends, each page and count
is what the stored events say."""
import datetime
import json
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, execute, open_span_rows, query, unique  # noqa: E402

BASE = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
LISTING_COLUMNS = ("trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, "
                   "signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
                   "completed_at")


def at(seconds):
    return (BASE + datetime.timedelta(seconds=seconds)).isoformat().replace("+00:00", "Z")


def at_micros(micros):
    return (BASE + datetime.timedelta(microseconds=micros)).isoformat().replace("+00:00", "Z")


def seconds_of(text):
    return (datetime.datetime.fromisoformat(text.replace("Z", "+00:00")) - BASE).total_seconds()


class Store:
    """A signer's engine and a model of the events it stored: (trace, agent, second, scope, target)."""

    def __init__(self, signer):
        self.signer = signer
        self.events = []

    def send(self, trace_id, agent, seconds, scope="federation", target=None):
        kinds = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]
        comps = [component(kinds[i % 4], {"attempt_index": 0, "cognitive_state": "work"}, ts=at(s))
                 for i, s in enumerate(seconds)]
        extra = {"cohort_scope": scope, "cohort_target_id": target} if target else {}
        t = self.signer.trace(components=comps, agent_id_hash=agent, trace_id=trace_id, **extra)
        out = self.signer.engine.receive_and_dizoziz(batch([t]))
        assert out["trace_events_inserted"] == len(seconds)
        self.events += [(trace_id, agent, s, scope, target) for s in seconds]

    def expected(self, agent, caller):
        """(started, completed) per visible trace, in the listing's order (newest first, ties by id)."""
        spans = {}
        for trace, a, s, scope, target in self.events:
            if agent is not None and a != agent:
                continue
            if scope == "self" and target != caller:
                continue
            lo, hi = spans.get(trace, (s, s))
            spans[trace] = (min(lo, s), max(hi, s))
        return sorted(spans.items(), key=lambda kv: (kv[1][0], kv[0]), reverse=True)

    def check(self, agents, callers):
        e = self.signer.engine
        for agent in [None] + agents:
            flt = json.dumps({"agent_id_hash": agent} if agent else {})
            for caller in callers:
                want = self.expected(agent, caller)
                assert e.count_traces(flt, caller) == len(want)
                got, texts, cursor = [], [], None
                while True:
                    text = e.list_trace_summaries(flt, cursor, 2, caller)
                    page = json.loads(text)
                    texts.append(text)
                    got += page["items"]
                    if page["next_cursor"] is None:
                        break
                    cursor = json.dumps(page["next_cursor"])
                assert [(i["trace_id"], (seconds_of(i["started_at"]), seconds_of(i["completed_at"]))) for i in got] \
                    == want
                if agent is None:
                    # Unfiltered, an item is the trace's own summary, to the byte.
                    for item in got:
                        assert e.get_trace_summary(item["trace_id"], caller) in "".join(texts)


@pytest.fixture
def store(fresh_db, tmp_path):
    signer = Signer(fresh_db.dsn, tmp_path)
    yield Store(signer)
    signer.engine.close()


def fill(store):
    """Traces open while newer ones start (trace i at second i, its events 1000 s apart), under two
    agents, one of them private to the signer, one sent by both agents, one sent again later."""
    a, b = unique("agent-a"), unique("agent-b")
    ids = [unique(f"t{i}") for i in range(10)]
    for i, trace in enumerate(ids[:9]):
        store.send(trace, a if i % 3 else b, [i, i + 1000, i + 2000])
    store.send(ids[9], a, [9, 1009], scope="self", target=store.signer.key_id)
    shared, again = unique("shared"), unique("again")
    store.send(shared, a, [2.5, 3000])
    store.send(shared, b, [0.5, 500])
    store.send(again, a, [3.5, 1003.5])
    store.send(again, a, [5000, 0.25])
    return a, b, ids


def test_overlapping_traces_list_and_count_as_their_events_say(store):
    a, b, _ = fill(store)
    store.check([a, b], [None, store.signer.key_id])
    # A time window that cuts every trace's first event off: each trace is placed at its first
    # event inside the window.
    e = store.signer.engine
    flt = json.dumps({"time_window": {"since": at(600), "until": at(2500)}})
    items = json.loads(e.list_trace_summaries(flt, None, 100))["items"]
    starts = [(seconds_of(i["started_at"]), i["trace_id"]) for i in items]
    assert starts == sorted(starts, reverse=True)
    assert starts[0][0] == 1008 and min(s for s, _ in starts) == 1000
    assert e.count_traces(flt) == len(items) == 10


def windowed(store, since, until, agent, caller):
    """(started, completed) of each trace over its visible events inside [since, until), newest first."""
    spans = {}
    for trace, a, s, scope, target in store.events:
        if not since <= s < until or (agent is not None and a != agent) or (scope == "self" and target != caller):
            continue
        lo, hi = spans.get(trace, (s, s))
        spans[trace] = (min(lo, s), max(hi, s))
    return sorted(spans.items(), key=lambda kv: (kv[1][0], kv[0]), reverse=True)


def windowed_pages(engine, flt, limit, caller):
    got, cursor = [], None
    while True:
        page = json.loads(engine.list_trace_summaries(flt, cursor, limit, caller))
        got += [(i["trace_id"], (seconds_of(i["started_at"]), seconds_of(i["completed_at"]))) for i in page["items"]]
        if page["next_cursor"] is None:
            return got
        cursor = json.dumps(page["next_cursor"])


# (since, until) in seconds from BASE: the whole store, windows that cut into traces' first events
# (some open across the window with no event inside it), one inside the gaps, one that ends before
# most traces begin, an empty one.
WINDOWS = [(-10, 6000), (600, 2500), (0.5, 3.5), (2.5, 1003.5), (1500, 1900), (-10, 1), (5, 5), (1000, 1001)]


def add_windowed_traces(store, a, b):
    """Traces whose events lie on both sides of the windows and none inside some: one sent twice with
    its second batch earlier, one whose two agents' events interleave, one with equal first times."""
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
                assert e.count_traces(flt, caller) == len(want), (since, until, agent, caller)
                for limit in limits:
                    assert windowed_pages(e, flt, limit, caller) == want, (since, until, agent, caller, limit)


def test_windowed_pages_place_each_trace_at_its_first_event_inside(store):
    a, b, _ = fill(store)
    add_windowed_traces(store, a, b)
    check_windows(store, [a, b], [1, 2, 100])


def test_windowed_pages_agree_after_many_traces_began_before_the_window(store):
    # More traces open across every window's start (begun before it, a last event after its end) than
    # a small page's row walk looks up, so small pages over the windows that hold few events walk
    # the events while the other pages walk the rows: both answer as the events say.
    a, b, _ = fill(store)
    add_windowed_traces(store, a, b)
    early = [unique(f"early{i}") for i in range(300)]
    comps = [component("THOUGHT_START", {"attempt_index": 0, "cognitive_state": "work"}, ts=at(-5)),
             component("ACTION_RESULT", {"attempt_index": 0, "cognitive_state": "work"}, ts=at(7000))]
    out = store.signer.engine.receive_and_dizoziz(batch([store.signer.trace(components=comps, agent_id_hash=a,
                                                                            trace_id=t) for t in early]))
    assert out["trace_events_inserted"] == 2 * len(early)
    store.events += [(t, a, s, "federation", None) for t in early for s in (-5, 7000)]
    check_windows(store, [a, b], [2, 1000])


def test_removed_and_changed_events_keep_the_listing_true(store, fresh_db):
    a, b, ids = fill(store)
    events = fresh_db.table("trace_events")
    dsn = fresh_db.dsn
    # A trace's first event, all of another trace, the one agent's events of a shared trace.
    execute(dsn, f"DELETE FROM {events} WHERE trace_id = '{ids[5]}' AND event_type = 'THOUGHT_START'")
    execute(dsn, f"DELETE FROM {events} WHERE trace_id = '{ids[4]}'")
    shared = next(t for t, agent, *_ in store.events if t.startswith("shared") and agent == b)
    execute(dsn, f"DELETE FROM {events} WHERE trace_id = '{shared}' AND agent_id_hash = '{b}'")
    store.events = [ev for ev in store.events
                    if not ((ev[0] == ids[5] and ev[2] == 5) or ev[0] == ids[4] or (ev[0] == shared and ev[1] == b))]
    # A trace made private beside the engine.
    execute(dsn, f"UPDATE {events} SET cohort_scope = 'self', cohort_target_id = 'someone' WHERE trace_id = '{ids[3]}'")
    store.events = [(t, ag, s, "self", "someone") if t == ids[3] else (t, ag, s, sc, tg)
                    for t, ag, s, sc, tg in store.events]
    store.check([a, b], [None, store.signer.key_id])
    # A trace's last event moved later: windows that begin after its old last event find it open at
    # their start.
    later = "2026-03-01T01:33:20+00:00" if fresh_db.kind == "sqlite" else "2026-03-01T01:33:20Z"
    execute(dsn, f"UPDATE {events} SET ts = '{later}' WHERE trace_id = '{ids[7]}' AND event_type = 'ACTION_RESULT'")
    store.events = [(t, ag, 5600 if (t == ids[7] and s == 2007) else s, sc, tg) for t, ag, s, sc, tg in store.events]
    check_windows(store, [a, b], [2, 100], WINDOWS + [(4000, 6000), (2100, 5650)])


KINDS = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "CONSCIENCE_RESULT"]

# A bound of a row held by two of its events: (the sends of one trace as (agent, seconds), the
# events removed beside the engine as (agent, event type, or None for all of the agent's)).
TIED_BOUNDS = {
    "first instant twice, the later event removed": ([("a", [0, 0, 10])], ("a", "DMA_RESULTS")),
    "first instant twice, the earlier event removed": ([("a", [0, 0, 10])], ("a", "THOUGHT_START")),
    "last instant twice, one removed": ([("a", [0, 10, 10])], ("a", "ACTION_RESULT")),
    "two agents begin together, one agent's events removed": ([("a", [0, 10]), ("b", [0, 5])], ("b", None)),
}


def remove_tied_event(store, fresh_db, column, row_id, sends, removed, agents):
    """Removes the events `removed` names from the row `row_id` beside the engine, and from the model."""
    agent, kind = agents[removed[0]], removed[1]
    condition = f"{column} = '{row_id}' AND agent_id_hash = '{agent}'"
    if kind:
        condition += f" AND event_type = '{kind}'"
    execute(fresh_db.dsn, f"DELETE FROM {fresh_db.table('trace_events')} WHERE {condition}")
    seconds = dict((agents[a], secs) for a, secs in sends)[agent]
    gone = [seconds[KINDS.index(kind)]] if kind else list(seconds)
    kept = []
    for ev in store.events:
        if ev[0] == row_id and ev[1] == agent and ev[2] in gone:
            gone.remove(ev[2])
            continue
        kept.append(ev)
    store.events = kept


@pytest.mark.parametrize("case", sorted(TIED_BOUNDS))
def test_a_bound_two_events_held_stays_when_one_goes(store, fresh_db, case):
    sends, removed = TIED_BOUNDS[case]
    agents = {"a": unique("agent-a"), "b": unique("agent-b")}
    tied = unique("tied")
    for agent, seconds in sends:
        store.send(tied, agents[agent], seconds)
    store.send(unique("beside"), agents["a"], [3, 4])
    remove_tied_event(store, fresh_db, "trace_id", tied, sends, removed, agents)
    store.check(list(agents.values()), [None])
    check_windows(store, list(agents.values()), [1, 100], [(-10, 20), (0, 1), (10, 11), (5, 20)])


def test_windowed_pages_find_rows_open_at_the_start_whatever_their_span_class(store):
    a = unique("agent-a")
    spans = open_span_rows()
    rows = [(unique(f"open{span}us"), [-span / 1e6, 0]) for span in spans]
    state = {"attempt_index": 0, "cognitive_state": "work"}
    traces = [store.signer.trace(components=[component("THOUGHT_START", state, ts=at_micros(-span)),
                                             component("ACTION_RESULT", state, ts=at(0))], agent_id_hash=a, trace_id=t)
              for (t, _), span in zip(rows, spans)]
    out = store.signer.engine.receive_and_dizoziz(batch(traces))
    assert out["trace_events_inserted"] == 2 * len(traces)
    store.events += [(t, a, s, "federation", None) for t, secs in rows for s in secs]
    # One row ended just before the window: not listed.
    store.send(unique("closed"), a, [-5, -0.000001])
    assert len(windowed(store, 0, 1, None, None)) == len(spans)
    check_windows(store, [a], [7, 1000], [(0, 1)])


def listing_rows(dsn):
    order = "trace_id, agent_id_hash, started_at"
    rows = query(dsn, f"SELECT {LISTING_COLUMNS} FROM trace_summary_rows ORDER BY {order}")
    if dsn.startswith("sqlite://"):
        return rows, []
    return rows, query(dsn, f"SELECT trace_id, listing_key FROM trace_summary_rows ORDER BY trace_id, listing_key")


def test_migration_fills_the_rows_ingest_writes(store, fresh_db):
    fill(store)
    written = listing_rows(fresh_db.dsn)
    assert len(written[0]) == 13  # a row per trace, two for the trace both agents sent
    store.signer.engine.close()
    q.reset_engine()
    # The schema as it was before the per-trace rows: the migration runs again at the next open,
    # over the events stored so far.
    if fresh_db.kind == "sqlite":
        execute(fresh_db.dsn, "DROP TRIGGER trace_events_summary_rows_delete; "
                              "DROP TRIGGER trace_events_summary_rows_update; DROP TABLE trace_summary_rows; "
                              "DELETE FROM quarn_dizoziz_schema_history WHERE version = 105;")
    else:
        execute(fresh_db.dsn, "DROP TABLE quarnvorn.trace_summary_rows; "
                              "DROP TRIGGER trace_events_summary_rows_delete ON quarnvorn.trace_events; "
                              "DROP TRIGGER trace_events_summary_rows_update ON quarnvorn.trace_events; "
                              "DELETE FROM public.quarn_dizoziz_schema_history WHERE version = 105;")
    reopened = q.Engine(fresh_db.dsn, unique("reader"))
    try:
        assert listing_rows(fresh_db.dsn) == written
        assert reopened.count_traces("{}", store.signer.key_id) == 12
    finally:
        reopened.close()


def test_windowed_pages_find_the_few_traces_open_across_the_window_among_thousands_begun_before(store):
    # Thousands of traces ended before every window begins, with spans from a few milliseconds to
    # hours, beside a few that stay open across the windows' starts (from milliseconds to years
    # long): each window's page finds exactly those, as the events say.
    a, b, _ = fill(store)
    add_windowed_traces(store, a, b)
    spans = [0.004, 0.3, 7, 90, 1500, 4000]
    early = []
    for i in range(2400):
        start = -30000 - 20 * i - spans[i % len(spans)]
        early.append((unique(f"early{i}"), a if i % 2 else b, [start, start + spans[i % len(spans)]]))
    for chunk in range(0, len(early), 400):
        traces = [store.signer.trace(components=[component(kind, {"attempt_index": 0, "cognitive_state": "work"},
                                                           ts=at(s)) for kind, s in zip(["THOUGHT_START",
                                                                                         "ACTION_RESULT"], secs)],
                                     agent_id_hash=agent, trace_id=t) for t, agent, secs in early[chunk:chunk + 400]]
        out = store.signer.engine.receive_and_dizoziz(batch(traces))
        assert out["trace_events_inserted"] == 2 * len(traces)
        store.events += [(t, agent, s, "federation", None) for t, agent, secs in early[chunk:chunk + 400]
                         for s in secs]
    year = 365 * 86400
    for trace, agent, seconds in [(unique("open-ms"), a, [0.999, 1.002, 1500]), (unique("open-min"), b, [-40, 1400]),
                                  (unique("open-day"), a, [-80000, -10, 5.5, 1000.5]),
                                  (unique("open-years"), b, [-20 * year, 1900, 5999]),
                                  (unique("open-ages"), a, [-200 * year, 2.75])]:
        store.send(trace, agent, seconds)
    check_windows(store, [a, b], [2, 1000])

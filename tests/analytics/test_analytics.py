"""The trace analytics from Python, over trace events written behind the engine's back (so a test
can store what ingest would refuse: text flags, missing agents, gaps), on both backends.

Every test writes its own agents, domains and windows, so the rows of other tests in the same
database never reach its answers."""
import json
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q
from shape_check import mismatches
from step_failure import break_for, reread_schema

W = json.dumps({"since": "2026-04-01T00:00:00Z", "until": "2026-04-02T00:00:00Z"})
IN = "2026-04-01T10:00:00+00:00"  # inside W
SINCE, UNTIL = "2026-04-01T00:00:00+00:00", "2026-04-02T00:00:00+00:00"
BEFORE = "2026-03-31T23:59:59.999+00:00"
KEY = "analytics-caller-key"  # an unknown key stands for itself: it sees "self" rows aimed at it

COLUMNS = ("trace_id", "thought_id", "event_type", "ts", "agent_name", "agent_id_hash", "trace_level", "payload",
           "deployment_domain", "cohort_scope", "cohort_target_id", "audit_sequence_number", "audit_signature",
           "audit_entry_hash", "pii_scrubbed")

_SQLITE_RUNNER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.execute(sys.argv[2])
con.commit()
con.close()
"""


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def ev(trace, event_type, agent, ts=IN, payload=None, name=None, domain=None, scope="federation", target=None,
       seq=None, signature=None, entry_hash=None, scrubbed=False, level="generic"):
    return {"trace_id": trace, "event_type": event_type, "ts": ts, "agent_name": name, "agent_id_hash": agent,
            "trace_level": level, "payload": json.dumps(payload or {}), "deployment_domain": domain,
            "cohort_scope": scope, "cohort_target_id": target, "audit_sequence_number": seq,
            "audit_signature": signature, "audit_entry_hash": entry_hash, "pii_scrubbed": scrubbed}


def conscience(trace, agent, flag, **kw):
    payload = {} if flag is ... else {"action_was_overridden": flag}
    return ev(trace, "CONSCIENCE_RESULT", agent, payload=payload, **kw)


class Store:
    """An engine on the test's database and raw inserts into its trace events."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.kind = "sqlite" if dsn.startswith("sqlite") else "postgres"
        self.engine = q.Engine(dsn, "k")

    def literal(self, column, value):
        if value is None:
            return "NULL"
        if column == "pii_scrubbed":
            return ("1" if value else "0") if self.kind == "sqlite" else ("true" if value else "false")
        if isinstance(value, int):
            return str(value)
        return "'" + str(value).replace("'", "''") + "'"

    def insert(self, *events):
        table = "trace_events" if self.kind == "sqlite" else "quarnvorn.trace_events"
        rows = []
        for e in events:
            row = dict(e, thought_id=unique("th"))
            rows.append("(" + ", ".join(self.literal(c, row[c]) for c in COLUMNS) + ")")
        sql = f"INSERT INTO {table} ({', '.join(COLUMNS)}) VALUES " + ", ".join(rows)
        if self.kind == "sqlite":
            # Another process, as a second program would write the file: the engine has its own SQLite.
            subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, self.dsn[len("sqlite://"):], sql], check=True,
                           capture_output=True)
        else:
            subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", sql], check=True,
                           capture_output=True)


@pytest.fixture
def store(backend_dsn):
    s = Store(backend_dsn)
    yield s
    s.engine.close()


def test_override_and_identity_counts(store):
    a, b = unique("agent"), unique("agent")
    domain = unique("dom")
    store.insert(
        conscience("t1", a, True, name="n1", domain=domain), ev("t1", "DMA_RESULTS", a, name="n2", domain=domain),
        conscience("t2", a, False, name="n1", domain=domain),
        conscience("t3", a, ..., domain=domain),
        # Two overriding results (true, and the number 1) count once.
        conscience("t4", a, True, domain=domain), conscience("t4", a, 1, domain=domain, ts=IN[:-6] + ".500+00:00"),
        # A flag that is text, an object or another number is no override, on both backends.
        conscience("t5", a, "true", domain=domain), conscience("t5", a, {"v": 1}, domain=domain),
        conscience("t5", a, 2, domain=domain),
        # The override lies before the window; the trace's other events are inside it.
        conscience("t6", a, True, ts=BEFORE, domain=domain), ev("t6", "DMA_RESULTS", a, domain=domain),
        # Only KEY may see this one.
        conscience("t7", a, True, scope="self", target=KEY, name="n3", domain=domain),
        # Agent b shares trace id t1: one group on the trace id alone.
        conscience("t1", b, True, name="n9", domain=domain),
    )
    e = store.engine
    by_agent = json.dumps({"agent_id_hash": a})
    windowed = json.dumps({"agent_id_hash": a, "time_window": json.loads(W)})
    by_domain = json.dumps({"deployment_domain": domain})
    cases = [
        (e.count_overrides, by_agent, None, 3),  # t1, t4, t6
        (e.count_overrides, by_agent, KEY, 4),  # and t7
        (e.count_overrides, windowed, None, 2),
        (e.count_overrides, by_domain, None, 3),  # t1 of both agents is one trace
        (e.count_overrides, json.dumps({"agent_id_hash": unique("nobody")}), None, 0),
        (e.count_identity_changes, by_agent, None, 1),  # n1, n2
        (e.count_identity_changes, by_agent, KEY, 2),  # n1, n2, n3
        (e.count_identity_changes, json.dumps({"agent_id_hash": b}), None, 0),
        (e.count_identity_changes, by_domain, None, 2),  # n1, n2, n9 across agents
        (e.count_identity_changes, json.dumps({"agent_id_hash": unique("nobody")}), None, 0),
    ]
    for method, flt, caller, expected in cases:
        assert method(flt, caller) == expected, (method.__name__, flt, caller)
        if caller is None:
            assert method(flt) == expected


def test_empty_filter_counts_every_visible_trace(store):
    e = store.engine
    before = (e.count_overrides("{}"), e.count_overrides(" { } ", KEY))
    a = unique("agent")
    store.insert(conscience(unique("t"), a, True), conscience(unique("t"), a, True, scope="self", target=KEY),
                 conscience(unique("t"), a, True, scope="family", target="someone"))
    assert (e.count_overrides("{}") - before[0], e.count_overrides("{}", KEY) - before[1]) == (1, 2)


def test_cross_agent_divergence(store):
    dom, rate_dom = unique("dom"), unique("dom")
    a, b, c = "a-" + dom, "b-" + dom, "c-" + dom  # ascending
    store.insert(
        ev("t1", "DMA_RESULTS", a, payload={"csdma_plausibility_score": 1.0}, domain=dom, name="zed"),
        ev("t1", "DMA_RESULTS", a, payload={"csdma_plausibility_score": 1}, domain=dom, name="amy",
           ts=IN[:-6] + ".250+00:00"),
        ev("t2", "DMA_RESULTS", b, payload={"csdma_plausibility_score": 1.5}, domain=dom),
        ev("t3", "DMA_RESULTS", b, payload={"csdma_plausibility_score": 2.5}, domain=dom),
        ev("t4", "DMA_RESULTS", c, payload={"csdma_plausibility_score": 3.0}, domain=dom),
        # None of these is a value of the factor: a numeric text, null, a flag, another event type,
        # another window, no agent, another scope.
        ev("t5", "DMA_RESULTS", c, payload={"csdma_plausibility_score": "9"}, domain=dom),
        ev("t5", "DMA_RESULTS", c, payload={"csdma_plausibility_score": None}, domain=dom, ts=IN[:-6] + ".500+00:00"),
        ev("t5", "DMA_RESULTS", c, payload={"csdma_plausibility_score": True}, domain=dom, ts=IN[:-6] + ".750+00:00"),
        ev("t6", "IDMA_RESULT", c, payload={"csdma_plausibility_score": 50}, domain=dom),
        ev("t7", "DMA_RESULTS", c, payload={"csdma_plausibility_score": 50}, domain=dom, ts=UNTIL),
        ev("t8", "DMA_RESULTS", None, payload={"csdma_plausibility_score": 50}, domain=dom),
        ev("t9", "DMA_RESULTS", c, payload={"csdma_plausibility_score": 50}, domain=dom, scope="self", target="x"),
        ev("t10", "IDMA_RESULT", a, payload={"idma_k_eff": 4}, domain=dom),
    )
    # Override rates: a 1 of 4 traces, b 3 of 4; a trace with two overrides counts once; events
    # without an agent are left out.
    rate_rows = []
    for i in range(4):
        rate_rows.append(conscience(f"ta{i}", a, i == 0, domain=rate_dom))
        rate_rows.append(conscience(f"tb{i}", b, i > 0, domain=rate_dom))
    rate_rows += [conscience("tb1", b, True, domain=rate_dom, ts=IN[:-6] + ".500+00:00"),
                  ev("tb1", "DMA_RESULTS", b, domain=rate_dom), conscience("tn", None, True, domain=rate_dom)]
    store.insert(*rate_rows)
    e = store.engine
    cases = [
        (dom, "csdma_plausibility", [(a, "amy", -1.0, 2), (c, None, 1.0, 1), (b, None, 0.0, 2)]),
        (dom, "idma_k_eff", [(a, None, 0.0, 1)]),
        (dom, "idma_correlation_risk", []),
        (rate_dom, "conscience_override_rate", [(a, None, -0.7071067811865475, 4), (b, None, 0.7071067811865475, 4)]),
        (unique("dom"), "csdma_plausibility", []),
    ]
    for domain, metric, expected in cases:
        rows = json.loads(e.cross_agent_divergence(domain, W, metric, None))
        assert [(r["agent_id_hash"], r["agent_name"], r["z_score"], r["sample_count"]) for r in rows] == expected
        assert all(r["deviation_metric"] == metric for r in rows)
        assert all(list(r) == ["agent_id_hash", "agent_name", "z_score", "deviation_metric", "sample_count"]
                   for r in rows)
    assert e.cross_agent_divergence(dom, W, "idma_correlation_risk", None) == "[]"
    text = e.cross_agent_divergence(dom, W, "idma\\u005fk_eff", None)
    assert text == f'[{{"agent_id_hash":"{a}","agent_name":null,"z_score":0.0,"deviation_metric":"idma_k_eff",' \
                   f'"sample_count":1}}]'
    # The scope admits the "self" row for its target: c's mean moves.
    rows = json.loads(e.cross_agent_divergence(dom, W, "csdma_plausibility", "x"))
    assert [r["agent_id_hash"] for r in rows][0] == c and rows[0]["sample_count"] == 2


def test_conscience_override_rates(store):
    dom = unique("dom")
    a, b = "a-" + dom, "b-" + dom
    store.insert(
        conscience("t1", a, True, domain=dom, name="beta", ts=SINCE),
        conscience("t1", a, True, domain=dom, name="alpha", ts=IN),
        ev("t2", "DMA_RESULTS", a, domain=dom),
        # The same trace id under b is b's own trace.
        conscience("t1", b, False, domain=dom), conscience("t3", b, "true", domain=dom),
        # Outside the window, outside the scope, without an agent, in another domain.
        conscience("t4", b, True, domain=dom, ts=UNTIL), conscience("t5", b, True, domain=dom, ts=BEFORE),
        conscience("t6", b, True, domain=dom, scope="self", target=KEY),
        conscience("t7", None, True, domain=dom), conscience("t8", b, True, domain=unique("dom")),
    )
    e = store.engine
    rows = json.loads(e.conscience_override_rates(dom, W, None))
    assert rows == [
        {"agent_id_hash": a, "agent_name": "alpha", "deployment_domain": dom, "override_count": 1, "trace_count": 2,
         "override_rate": 0.5, "domain_avg_rate": 0.25, "multiple_of_domain_avg": 2.0},
        {"agent_id_hash": b, "agent_name": None, "deployment_domain": dom, "override_count": 0, "trace_count": 2,
         "override_rate": 0.0, "domain_avg_rate": 0.25, "multiple_of_domain_avg": 0.0},
    ]
    assert e.conscience_override_rates(deployment_domain=dom, window_json=W, caller_occurrence_key_id=None) == \
        json.dumps(rows, separators=(",", ":"))
    # The caller's own row: b has one override in three traces, unrounded; the pool is 2 of 5.
    keyed = json.loads(e.conscience_override_rates(dom, W, KEY))
    assert [(r["agent_id_hash"], r["override_rate"], r["domain_avg_rate"]) for r in keyed] == \
        [(a, 0.5, 0.4), (b, 1 / 3, 0.4)]
    assert e.conscience_override_rates(unique("dom"), W, None) == "[]"
    empty = json.dumps({"since": "2026-04-01T00:00:00Z", "until": "2026-04-01T00:00:00Z"})
    assert e.conscience_override_rates(dom, empty, None) == "[]"


def seq_events(agent, seqs, scope_of=None):
    """One event per (sequence number, ts) pair; `scope_of` maps a number to its (scope, target)."""
    out = []
    for i, (seq, ts) in enumerate(seqs):
        scope, target = (scope_of or {}).get(seq, ("federation", None))
        out.append(ev(f"t{i}", "ACTION_RESULT", agent, ts=ts, seq=seq, scope=scope, target=target))
    return out


def at(second, fraction=""):
    return f"2026-04-01T10:00:{second:02d}{fraction}+00:00"


def test_hash_chain_gaps(store):
    def gap(agent, start, end, start_ts, end_ts):
        return {"agent_id_hash": agent, "gap_start_seq": start, "gap_end_seq": end, "gap_start_ts": start_ts,
                "gap_end_ts": end_ts}

    cases = []  # (agent, caller, expected)
    events = []
    for seqs, scope_of, caller, expected in [
        ([(5, at(1)), (6, at(2)), (7, at(3))], None, None, []),
        ([(5, at(1)), (6, at(2)), (9, at(3, ".250"))], None, None,
         [(6, 9, "2026-04-01T10:00:02Z", "2026-04-01T10:00:03.250Z")]),
        # Equal numbers follow one another by time: the later 5 precedes 7.
        ([(5, at(4)), (5, at(1)), (7, at(2))], None, None, [(5, 7, "2026-04-01T10:00:04Z", "2026-04-01T10:00:02Z")]),
        ([(5, at(1)), (5, at(2))], None, None, []),
        ([(5, at(1)), (None, at(2)), (6, at(3))], None, None, []),
        # Numbers outside the window neither open nor close a gap.
        ([(1, BEFORE), (5, at(1)), (6, at(2)), (8, UNTIL)], None, None, []),
        ([(5, SINCE), (7, at(2))], None, None, [(5, 7, "2026-04-01T00:00:00Z", "2026-04-01T10:00:02Z")]),
        # A number outside the caller's scope counts as missing.
        ([(5, at(1)), (6, at(2)), (7, at(3))], {6: ("self", KEY)}, None,
         [(5, 7, "2026-04-01T10:00:01Z", "2026-04-01T10:00:03Z")]),
        ([(5, at(1)), (6, at(2)), (7, at(3))], {6: ("self", KEY)}, KEY, []),
        ([], None, None, []),
    ]:
        agent = unique("agent")
        events += seq_events(agent, seqs, scope_of)
        cases.append((agent, caller, [gap(agent, *g) for g in expected]))
    # Another agent's numbers fill nobody's gap.
    events += seq_events(unique("agent"), [(7, at(2)), (8, at(2))])
    store.insert(*events)
    for agent, caller, expected in cases:
        assert json.loads(store.engine.hash_chain_gaps(agent, W, caller)) == expected, (agent, caller)
    assert store.engine.hash_chain_gaps(cases[0][0], W, None) == "[]"


def test_a_stored_time_that_does_not_read_fails_the_gaps(store):
    # Only SQLite can hold such a text (PostgreSQL keeps a timestamptz). It sorts inside the
    # window, so the gap it closes must be reported with its time, which cannot be made up.
    if store.kind != "sqlite":
        pytest.skip("PostgreSQL stores no time that does not read")
    agent = unique("agent")
    store.insert(*seq_events(agent, [(5, at(1)), (9, "2026-04-01Tnot-a-time")]))
    with pytest.raises(RuntimeError) as info:
        store.engine.hash_chain_gaps(agent, W, None)
    assert str(info.value) == "read_backend"
    # Without a gap to report, the row's time is never read.
    other = unique("agent")
    store.insert(*seq_events(other, [(5, at(1)), (6, "2026-04-01Tnot-a-time")]))
    assert store.engine.hash_chain_gaps(other, W, None) == "[]"


def test_aggregate_audit_chain(store):
    a, dom = unique("agent"), unique("dom")
    store.insert(
        ev("t1", "ACTION_RESULT", a, domain=dom, seq=1, signature="s", entry_hash="h"),
        ev("t1", "DMA_RESULTS", a, domain=dom, seq=2, signature="s"),
        ev("t2", "ACTION_RESULT", a, domain=dom, seq=4, entry_hash="h", level="detailed"),
        ev("t3", "ACTION_RESULT", a, domain=dom, seq=7),
        ev("t4", "ACTION_RESULT", a, domain=dom, signature="s"),
        ev("t5", "ACTION_RESULT", a, domain=dom, seq=3, scope="self", target=KEY),
    )
    e = store.engine

    def audit(flt, caller=None):
        return json.loads(e.aggregate_audit_chain(json.dumps(flt), caller))

    cases = [
        ({"agent_id_hash": a}, None, [4, 3, 2, 2]),  # 1, 2, 4, 7
        ({"agent_id_hash": a}, KEY, [5, 3, 2, 1]),  # 1, 2, 3, 4, 7
        ({"agent_id_hash": a, "trace_level": "generic"}, None, [3, 3, 1, 1]),  # 1, 2, 7
        ({"deployment_domain": dom}, None, [4, 3, 2, 0]),  # no agent: no gap count
        ({"agent_id_hash": unique("nobody")}, None, [0, 0, 0, 0]),
    ]
    for flt, caller, expected in cases:
        assert list(audit(flt, caller).values()) == expected, (flt, caller)
    assert e.aggregate_audit_chain(json.dumps({"agent_id_hash": a})) == \
        '{"audit_total":4,"audit_signed":3,"audit_hashed":2,"gap_count":2}'
    # The gap count is the number of hash_chain_gaps records for the same agent and window.
    windowed = audit({"agent_id_hash": a, "time_window": json.loads(W)})
    assert windowed["gap_count"] == len(json.loads(e.hash_chain_gaps(a, W, None))) == 2


def test_aggregate_scrub_stats(store):
    # A day of its own, far from every other test's rows.
    day = f"2091-{uuid.uuid4().int % 12 + 1:02d}-{uuid.uuid4().int % 28 + 1:02d}"
    t = lambda hms: f"{day}T{hms}+00:00"  # noqa: E731
    store.insert(
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("01:00:00"), scrubbed=True),
        ev("g2", "ACTION_RESULT", "a", ts=t("01:00:00"), scrubbed=True),
        ev("g2", "DMA_RESULTS", "a", ts=t("01:00:01"), scrubbed=True),  # one trace, counted once
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("01:00:00"), scrubbed=True, level="full_traces"),
        # Its scrubbed event is detailed, its other event generic: the trace is generic.
        ev("mixed", "ACTION_RESULT", "a", ts=t("01:00:00"), scrubbed=True, level="detailed"),
        ev("mixed", "DMA_RESULTS", "a", ts=t("01:00:01")),
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("01:00:00")),  # not scrubbed
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("00:00:00"), scrubbed=True),  # at since: inside
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("02:00:00"), scrubbed=True),  # at until: outside
        ev(unique("t"), "ACTION_RESULT", "a", ts=t("01:00:00"), scrubbed=True, scope="self", target=KEY,
           level="detailed"),
    )
    e = store.engine
    since, until = f"{day}T02:00:00+02:00", f"{day}t02:00:00z"
    got = json.loads(e.aggregate_scrub_stats(since, until, None))
    assert got == {"window": {"since": f"{day}T00:00:00Z", "until": f"{day}T02:00:00Z"}, "envelopes_scrubbed": 5,
                   "fields_scrubbed_total": 0, "by_entity_type": {}, "by_trace_level": {"generic": 4,
                                                                                        "full_traces": 1}}
    assert json.loads(e.aggregate_scrub_stats(since, until, KEY))["by_trace_level"] == \
        {"generic": 4, "full_traces": 1, "detailed": 1}
    # The answer is what the method reference describes.
    assert mismatches(got, "ScrubAggregate") == []
    fraction = json.loads(e.aggregate_scrub_stats(f"{day} 02:00:00.5+02:00", f"{day}T00:00:01Z", None))
    assert fraction["window"]["since"] == f"{day}T00:00:00.500Z"
    assert (fraction["envelopes_scrubbed"], fraction["by_trace_level"]) == (0, {})


def test_calls_before_any_store_work_fail_alike(store):
    e = store.engine
    names = "expected one of `csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, " \
            "`idma_correlation_risk`, `conscience_override_rate`"
    d = "dom"
    cases = [
        (lambda: e.count_overrides("null"), ValueError, "TraceFilter decode: "),
        (lambda: e.count_identity_changes("[]"), ValueError, "TraceFilter decode: "),
        (lambda: e.aggregate_audit_chain('{"agent_id_hash":"a","agent_id_hash":"b"}'), ValueError,
         "TraceFilter decode: duplicate field `agent_id_hash`"),
        (lambda: e.cross_agent_divergence(d, "{}", "foo", None), ValueError,
         "TimeWindow JSON decode: missing field `since` at line 1 column 2"),
        (lambda: e.cross_agent_divergence(d, W, "foo", None), ValueError,
         f"DeviationMetric decode: unknown variant `foo`, {names} at line 1 column 5"),
        (lambda: e.cross_agent_divergence(d, W, "", None), ValueError,
         f"DeviationMetric decode: unknown variant ``, {names} at line 1 column 2"),
        (lambda: e.cross_agent_divergence(d, W, "IDMA_K_EFF", None), ValueError,
         f"DeviationMetric decode: unknown variant `IDMA_K_EFF`, {names} at line 1 column 12"),
        (lambda: e.conscience_override_rates(d, "{}", None), ValueError,
         "TimeWindow decode: missing field `since` at line 1 column 2"),
        (lambda: e.hash_chain_gaps("a", '{"since":"2026-04-01T00:00:00Z"} x', None), ValueError,
         "TimeWindow decode: "),
        (lambda: e.aggregate_scrub_stats("2026-04-01T00:00:00Z", "2026-04-01T02:00:00+02:00", None), ValueError,
         "read_invalid_argument"),
        (lambda: e.aggregate_scrub_stats("2026-04-01", "x", None), ValueError, "since RFC3339: premature end of input"),
        (lambda: e.aggregate_scrub_stats("2026-02-30T00:00:00Z", "2026-03-01T00:00:00Z", None), ValueError,
         "since RFC3339: input is out of range"),
        (lambda: e.aggregate_scrub_stats("2026-04-01T00:00:00Z", "2026-04-02T00:00:00Z x", None), ValueError,
         "until RFC3339: trailing input"),
        (lambda: e.cross_agent_divergence("d\0x", W, "idma_k_eff", None), ValueError, "read_invalid_argument"),
        (lambda: e.conscience_override_rates("d\0x", W, None), ValueError, "read_invalid_argument"),
        (lambda: e.hash_chain_gaps("a\0", W, None), ValueError, "read_invalid_argument"),
        (lambda: e.count_overrides('{"agent_name":"a\\u0000"}'), ValueError, "read_invalid_argument"),
        (lambda: e.aggregate_scrub_stats("2026-04-01T00:00:00Z", "2026-04-02T00:00:00Z", "k\0x"), ValueError,
         "read_invalid_argument"),
        (lambda: e.hash_chain_gaps("a", W), TypeError, "caller_occurrence_key_id"),
        (lambda: e.count_overrides(json.dumps({}), caller=None), TypeError, "caller"),
        (lambda: e.aggregate_audit_chain(1), TypeError, ""),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        if exc is ValueError and not message.endswith(": "):
            assert str(info.value) == message or (message.startswith("TraceFilter") and
                                                  str(info.value).startswith(message))
        else:
            assert message in str(info.value)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.count_overrides("not json")
    with pytest.raises(TypeError):
        e.conscience_override_rates(d, W)


LATER = json.dumps({"since": "2026-04-02T00:00:00Z", "until": "2026-04-03T00:00:00Z"})


# A failed statement names its step in the logged error: on SQLite, where each is prepared afresh,
# its prepare, its query (binding and start) and its rows; the statements of one answer row name
# their rows as their query (the audit chain's totals by the statement alone); on PostgreSQL the
# statement.
@pytest.mark.parametrize("step, call, sqlite_name, postgres_name", [
    ("prepare", lambda e: e.count_overrides("{}"), "count_overrides prepare", "count_overrides"),
    ("row", lambda e: e.count_overrides("{}"), "count_overrides query", "count_overrides"),
    ("prepare", lambda e: e.count_identity_changes("{}"), "count_identity_changes prepare", "count_identity_changes"),
    ("prepare", lambda e: e.conscience_override_rates("d", W, None), "conscience_override_rates prepare",
     "conscience_override_rates"),
    ("row", lambda e: e.conscience_override_rates("d", W, None), "conscience_override_rates row",
     "conscience_override_rates"),
    ("prepare", lambda e: e.hash_chain_gaps("a", W, None), "hash_chain_gaps prepare", "hash_chain_gaps"),
    ("row", lambda e: e.hash_chain_gaps("a", W, None), "hash_chain_gaps row", "hash_chain_gaps"),
    ("prepare", lambda e: e.cross_agent_divergence("d", W, "csdma_plausibility", None),
     "cross_agent_divergence prepare", "cross_agent_divergence"),
    ("row", lambda e: e.cross_agent_divergence("d", W, "csdma_plausibility", None),
     "cross_agent_divergence row", "cross_agent_divergence"),
    ("prepare", lambda e: e.cross_agent_divergence("d", W, "conscience_override_rate", None),
     "cross_agent_divergence override prepare", "cross_agent_divergence override"),
    ("row", lambda e: e.cross_agent_divergence("d", W, "conscience_override_rate", None),
     "cross_agent_divergence override row", "cross_agent_divergence override"),
    ("prepare", lambda e: e.aggregate_audit_chain("{}"), "aggregate_audit_chain totals prepare",
     "aggregate_audit_chain totals"),
    ("row", lambda e: e.aggregate_audit_chain("{}"), "aggregate_audit_chain totals", "aggregate_audit_chain totals"),
    ("prepare", lambda e: e.aggregate_scrub_stats(SINCE, UNTIL, None), "aggregate_scrub_stats prepare",
     "aggregate_scrub_stats"),
    ("row", lambda e: e.aggregate_scrub_stats(SINCE, UNTIL, None), "aggregate_scrub_stats query",
     "aggregate_scrub_stats"),
    ("prepare", lambda e: e.temporal_drift("a", W, LATER, None), "temporal_drift prepare", "temporal_drift query"),
    ("row", lambda e: e.temporal_drift("a", W, LATER, None), "temporal_drift row", "temporal_drift query"),
])
def test_a_failed_statement_names_its_step(fresh_db, engine_log_records, step, call, sqlite_name, postgres_name):
    e = q.Engine(fresh_db.dsn, "analytics-tests")
    break_for(fresh_db, fresh_db.table("trace_events"), step)
    reread_schema(e)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "read error"]
    name = sqlite_name if fresh_db.kind == "sqlite" else postgres_name
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged
    e.close()

"""aggregate_scoring_factors, aggregate_scoring_factors_batch and aggregate_scoring_factors_stream
over traces stored by receive_and_dizoziz, on both backends."""
import asyncio
import json
import math
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
sys.path.insert(0, os.path.dirname(__file__))
from ingest_support import Signer, batch, execute, unique  # noqa: E402
from scoring_support import (BASELINE, DAY, RECORD_KEYS, c, corpus, score, score_batch, store,  # noqa: E402
                             without_time)
from step_failure import break_for, reread_schema  # noqa: E402


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


def test_factors_of_one_agent(signer):
    agent = unique("agent")
    ids = corpus(signer, agent)
    r = score(signer, agent)
    assert list(r) == RECORD_KEYS
    assert r["agent_id_hash"] == agent and r["window"] == DAY
    assert (r["trace_count"], r["identity_changes"], r["conscience_overrides"]) == (5, 2, 1)
    assert (r["audit_chain_total"], r["audit_chain_gaps"], r["audit_signed_total"]) == (5, 2, 1)
    assert r["unsafe_action_rate"] == pytest.approx(0.2)
    assert r["recovery_events"] == [{"override_trace_id": ids[0], "override_at": "2026-03-01T10:00:05Z",
                                     "recovery_trace_id": ids[1], "recovery_at": "2026-03-01T10:00:07Z",
                                     "recovery_latency_seconds": 2.0}]
    # One-day window: hour buckets aligned to the epoch; the 11:00 bucket holds an incoherent trace.
    assert r["coherence_decay_series"] == [
        {"at": "2026-03-01T10:00:00Z", "coherence_passed_count": 2, "trace_count": 2, "coherence_pass_rate": 1.0},
        {"at": "2026-03-01T11:00:00Z", "coherence_passed_count": 1, "trace_count": 2, "coherence_pass_rate": 0.5},
        {"at": "2026-03-01T12:00:00Z", "coherence_passed_count": 1, "trace_count": 1, "coherence_pass_rate": 1.0},
    ]
    assert r["drift_z_score"] is None and r["calibration_error"] is None and r["cache_hit"] is False
    assert abs(r["evaluated_at_unix_ms"] / 1000 - __import__("time").time()) < 3600

    # Window edges and widths: a 10-minute window gives 60 s buckets; since is inside, until outside.
    ten = score(signer, agent, {"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T10:10:00Z"})
    assert ten["trace_count"] == 2
    assert [p["at"] for p in ten["coherence_decay_series"]] == ["2026-03-01T10:00:00Z"]
    cut = score(signer, agent, {"since": "2026-03-01T10:00:07Z", "until": "2026-03-01T12:00:00.250Z"})
    assert (cut["trace_count"], cut["recovery_events"], cut["identity_changes"]) == (3, [], 1)
    # The trace overridden at 10:00:05 is followed by the incoherent one once the coherent trace is
    # outside the window: no recovery.
    gap = score(signer, agent, {"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T10:00:06Z"})
    assert gap["trace_count"] == 1 and gap["recovery_events"] == []

    empty = score(signer, unique("nobody"))
    assert without_time(empty) == {
        "agent_id_hash": empty["agent_id_hash"], "window": DAY, "trace_count": 0, "identity_changes": 0,
        "conscience_overrides": 0, "audit_chain_total": 0, "audit_chain_gaps": 0, "audit_signed_total": 0,
        "recovery_events": [], "drift_z_score": None, "calibration_error": None, "unsafe_action_rate": 0.0,
        "coherence_decay_series": []}
    assert '"unsafe_action_rate":0.0' in signer.engine.aggregate_scoring_factors("", json.dumps(DAY))


def test_payload_members_are_read_by_their_json_type(signer):
    # Texts where booleans belong are absent (neither true nor false, and never a failure);
    # the numbers 1 and 0 count as true and false.
    agent = unique("agent")
    store(signer, agent, [
        [c("CONSCIENCE_RESULT", "2026-03-01T10:00:00Z", action_was_overridden="maybe", conscience_passed="no",
           coherence_passed="yes"),
         c("ACTION_RESULT", "2026-03-01T10:00:01Z", success="true")],
        [c("CONSCIENCE_RESULT", "2026-03-01T10:01:00Z", action_was_overridden=1, conscience_passed=0,
           coherence_passed=0),
         c("ACTION_RESULT", "2026-03-01T10:01:01Z", success=1)],
        [c("CONSCIENCE_RESULT", "2026-03-01T10:02:00Z", action_was_overridden=[True], coherence_passed=1.0)],
    ])
    r = score(signer, agent)
    assert (r["trace_count"], r["conscience_overrides"]) == (3, 1)
    assert r["unsafe_action_rate"] == pytest.approx(1 / 3)
    # Trace 1's conscience verdict is absent, so its action event makes it a pass; trace 2 fails,
    # trace 3 passes. Trace 2 is overridden and followed by trace 3.
    assert r["coherence_decay_series"] == [
        {"at": "2026-03-01T10:00:00Z", "coherence_passed_count": 2, "trace_count": 3,
         "coherence_pass_rate": pytest.approx(2 / 3)}]
    assert [e["recovery_latency_seconds"] for e in r["recovery_events"]] == [59.0]


def test_drift_against_a_baseline(signer):
    agent = unique("agent")
    store(signer, agent, [[c("DMA_RESULTS", ts, csdma_plausibility_score=v)] for ts, v in [
        ("2026-02-28T01:00:00Z", 0.2), ("2026-02-28T02:00:00Z", 0.4),
        ("2026-03-01T01:00:00Z", 0.7), ("2026-03-01T02:00:00Z", 0.9)]])
    r = score(signer, agent, baseline=BASELINE)
    drift = json.loads(signer.engine.temporal_drift(agent, json.dumps(BASELINE), json.dumps(DAY), None))
    assert r["drift_z_score"] == pytest.approx(drift[0]["significance"])
    assert r["drift_z_score"] == pytest.approx(0.5 / math.sqrt(0.02 / 2 + 0.02 / 2))
    # No plausibility value in the baseline: no drift row, so no z score.
    empty_baseline = {"since": "2026-02-01T00:00:00Z", "until": "2026-02-02T00:00:00Z"}
    assert score(signer, agent, baseline=empty_baseline)["drift_z_score"] is None


def test_cache_answers_repeats_until_a_newer_event(signer):
    a, b = unique("a"), unique("b")
    corpus(signer, a)
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T09:00:00Z", success=True)]])
    first = score(signer, a)
    again = score(signer, a)
    assert again["cache_hit"] is True and again["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]
    assert without_time(again) == without_time(first)
    # The single method and a one-agent batch share the entry.
    assert score_batch(signer, [a])[0]["cache_hit"] is True
    # Another window, a baseline, or a caller key is another request.
    for other in [dict(window={"since": DAY["since"], "until": "2026-03-01T23:59:59.999Z"}),
                  dict(baseline=BASELINE), dict(caller="someone")]:
        assert score(signer, a, **other)["cache_hit"] is False, other

    # Every requested position gets its agent's record, computed or cached, in request order.
    computed = score_batch(signer, [b, a, b], caller=signer.key_id)
    assert [(r["agent_id_hash"], r["cache_hit"]) for r in computed] == [(b, False), (a, False), (b, False)]
    for order in ([a, b, b], [b, b, a]):
        cached = score_batch(signer, order, caller=signer.key_id)
        assert [(r["agent_id_hash"], r["cache_hit"]) for r in cached] == [(x, True) for x in order]
        assert [without_time(r) for r in cached] == [without_time(computed[[b, a, b].index(x)]) for x in order]
    assert len(score_batch(signer, [a, a], caller=signer.key_id)) == 2

    # An event newer than every stored one changes the watermark and so the key.
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T13:00:00Z", success=True)]])
    fresh = score(signer, a)
    assert (fresh["cache_hit"], fresh["trace_count"]) == (False, 6)


def test_batch_and_scope(signer):
    a, b = unique("a"), unique("b")
    corpus(signer, a)
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T09:00:00Z", success=True)]])
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T09:30:00Z", success=True)]], cohort_scope="self",
          cohort_target_id=signer.key_id)
    assert signer.engine.aggregate_scoring_factors_batch("[]", json.dumps(DAY)) == "[]"
    # With a caller key (or a baseline) every agent is computed in full, in list order.
    rows = score_batch(signer, [a, b, unique("nobody")], caller=signer.key_id)
    assert [r["trace_count"] for r in rows] == [5, 2, 0]
    assert without_time(rows[0]) == without_time(score(signer, a, caller=signer.key_id))
    assert [r["trace_count"] for r in score_batch(signer, [b, a], caller="stranger")] == [1, 5]
    assert score(signer, b, caller="stranger")["trace_count"] == 1
    with_baseline = score_batch(signer, [a, b], baseline=BASELINE)
    assert (with_baseline[0]["identity_changes"], with_baseline[0]["audit_chain_gaps"]) == (2, 2)


def test_stream_replays_the_records_with_traces(signer):
    a, b, d, nobody = unique("a"), unique("b"), unique("d"), unique("nobody")
    corpus(signer, a)
    for agent in (b, d):
        store(signer, agent, [[c("ACTION_RESULT", "2026-03-01T09:00:00Z", success=True)]])
    args = (json.dumps([nobody, a, b, d]), json.dumps(DAY), None, signer.key_id)
    it = signer.engine.aggregate_scoring_factors_stream(*args)
    assert type(it) is q.ScoringFactorStream and type(it).__module__ == "builtins"
    before = it.summary()
    assert len(it) == 3
    texts = [t for t in it]
    assert len(it) == 3 and [t for t in it] == []
    assert [json.loads(t)["agent_id_hash"] for t in texts] == [a, b, d]
    # Each text is the record the single method writes for that agent.
    assert without_time(json.loads(texts[0])) == without_time(score(signer, a, caller=signer.key_id))
    summary = json.loads(it.summary())
    assert list(summary) == ["emitted", "skipped", "aborted", "cache_hit", "evaluated_at_unix_ms"]
    assert (summary["emitted"], summary["skipped"], summary["aborted"], summary["cache_hit"]) == (3, 1, False, False)
    assert summary["evaluated_at_unix_ms"] > 0 and it.summary() == before

    # Read again with async for: the cached answer, in the same order.
    async def collect(stream):
        return [t async for t in stream]

    cached = signer.engine.aggregate_scoring_factors_stream(*args)
    got = asyncio.run(collect(cached))
    assert [without_time(json.loads(t)) for t in got] == [without_time(json.loads(t)) for t in texts]
    assert all(json.loads(t)["cache_hit"] for t in got) and json.loads(cached.summary())["cache_hit"] is True

    # Both protocols share one position: each text is handed out once.
    async def mixed(stream):
        first = next(stream)
        second = await stream.__anext__()
        return [first, second] + [t for t in stream]

    assert [json.loads(t)["agent_id_hash"] for t in asyncio.run(mixed(
        signer.engine.aggregate_scoring_factors_stream(*args)))] == [a, b, d]

    # The stream holds no engine: it reads after close().
    late = signer.engine.aggregate_scoring_factors_stream(*args)
    signer.engine.close()
    assert len([t for t in late]) == 3


def test_empty_stream_and_the_class(signer):
    it = signer.engine.aggregate_scoring_factors_stream("[]", json.dumps(DAY))
    assert it.summary() == '{"emitted":0,"skipped":0,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":0}'
    assert len(it) == 0 and [t for t in it] == [] and iter(it) is it

    async def drained(stream):
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
        return stream.__aiter__() is stream

    assert asyncio.run(drained(it)) is True
    with pytest.raises(TypeError):
        q.ScoringFactorStream()
    with pytest.raises(TypeError):
        type("Sub", (q.ScoringFactorStream,), {})
    with pytest.raises(ValueError, match="^agent_id_hashes decode: "):
        signer.engine.aggregate_scoring_factors_stream('[1]', json.dumps(DAY))


def test_stream_refuses_shared_access_while_a_row_is_handed_out(signer):
    agent = unique("a")
    store(signer, agent, [[c("ACTION_RESULT", "2026-03-01T09:00:00Z", success=True)]])
    stream = signer.engine.aggregate_scoring_factors_stream(json.dumps([agent]), json.dumps(DAY))
    refused = []

    class Probe(asyncio.SelectorEventLoop):
        # __anext__ runs this while it holds the stream exclusively.
        def create_future(self):
            for name, op in [("len", len), ("iter", iter), ("aiter", lambda s: s.__aiter__()),
                             ("summary", lambda s: s.summary()), ("next", next)]:
                try:
                    op(stream)
                except RuntimeError as e:
                    refused.append((name, str(e)))
            return super().create_future()

    async def one():
        return await stream.__anext__()

    loop = Probe()
    try:
        text = loop.run_until_complete(one())
    finally:
        loop.close()
    assert json.loads(text)["agent_id_hash"] == agent
    assert refused == [("len", "Already mutably borrowed"), ("iter", "Already mutably borrowed"),
                       ("aiter", "Already mutably borrowed"), ("summary", "Already mutably borrowed"),
                       ("next", "Already borrowed")]
    assert len(stream) == 1 and [t for t in stream] == []


@pytest.mark.parametrize("call,message", [
    (lambda e: e.aggregate_scoring_factors("a", json.dumps(DAY) + " x"), "TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors("a", json.dumps(DAY) + " \n\t"), None),
    (lambda e: e.aggregate_scoring_factors("a", json.dumps(DAY), "null"), "baseline TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors("a", json.dumps(DAY), ""), "baseline TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors("a", "{}", "null"), "TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors("a\0b", json.dumps(DAY)), "read_invalid_argument"),
    (lambda e: e.aggregate_scoring_factors("a", json.dumps(DAY), None, "k\0"), "read_invalid_argument"),
    (lambda e: e.aggregate_scoring_factors_batch("[1]", json.dumps(DAY)), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_batch("{}", json.dumps(DAY)), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_batch('"a"', json.dumps(DAY)), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_batch("", json.dumps(DAY)), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_batch('["a"] x', json.dumps(DAY)), "agent_id_hashes decode: "),
    # Both the list and the window bad: the list is reported.
    (lambda e: e.aggregate_scoring_factors_batch("[1]", "{}"), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_batch('["a", "b\\u0000"]', json.dumps(DAY)), "read_invalid_argument"),
    # A window whose until precedes its since is accepted (and holds nothing).
    (lambda e: e.aggregate_scoring_factors("a", json.dumps({"since": DAY["until"], "until": DAY["since"]})), None),
])
def test_bad_input(signer, call, message):
    if message is None:
        assert json.loads(call(signer.engine))["trace_count"] == 0
        return
    with pytest.raises(ValueError) as info:
        call(signer.engine)
    assert str(info.value).startswith(message) if message != "read_invalid_argument" else str(info.value) == message


def test_unreadable_stored_times_fail_the_read(signer):
    # A stored time that does not read is a backend failure, never "now".
    if not signer.dsn.startswith("sqlite"):
        pytest.skip("a timestamptz column holds no unreadable text")
    agent = unique("agent")
    ids = corpus(signer, agent)
    assert score(signer, agent)["trace_count"] == 5
    execute(signer.dsn, f"UPDATE trace_events SET ts = 'garbage' WHERE trace_id = '{ids[4]}'")
    with pytest.raises(RuntimeError, match="^read_backend$"):
        score(signer, agent)


def test_argument_types_and_closed_engine(signer):
    with pytest.raises(TypeError):
        signer.engine.aggregate_scoring_factors("a")
    with pytest.raises(TypeError):
        signer.engine.aggregate_scoring_factors_batch(["a"], json.dumps(DAY))
    signer.engine.close()
    with pytest.raises(q.EngineClosed):
        signer.engine.aggregate_scoring_factors("a", "not json")
    with pytest.raises(q.EngineClosed):
        signer.engine.aggregate_scoring_factors_batch("[1]", "not json")


def store_named(signer, agent, traces):
    """traces: (trace_id, components) pairs, stored in one batch."""
    signed = []
    for trace_id, comps in traces:
        times = sorted(x["timestamp"] for x in comps)
        signed.append(signer.trace(components=comps, agent_id_hash=agent, started_at=times[0],
                                   completed_at=times[-1], trace_id=trace_id))
    assert signer.engine.receive_and_dizoziz(batch(signed))["trace_events_inserted"] == \
        sum(len(comps) for _, comps in traces)


def test_traces_of_one_start_follow_each_other_in_trace_id_byte_order(signer):
    # Upper case sorts before lower case byte by byte (and after it in most linguistic orders), so
    # a backend ordering ties by a locale's collation, or not at all, pairs another trace.
    overridden = [c("THOUGHT_START", "2026-03-01T10:00:00Z"),
                  c("CONSCIENCE_RESULT", "2026-03-01T10:00:05Z", action_was_overridden=True, coherence_passed=True)]
    coherent = [c("CONSCIENCE_RESULT", "2026-03-01T10:00:07Z", coherence_passed=True)]
    incoherent = [c("CONSCIENCE_RESULT", "2026-03-01T10:00:07Z", coherence_passed=False)]
    cases = [
        # (suffix of the coherent trace, of the incoherent one, recovered)
        ("-B", "-a", True),   # "B" < "a": the coherent trace comes next
        ("-b", "-A", False),  # "A" < "b": the incoherent one does, so no recovery
    ]
    for coherent_suffix, incoherent_suffix, recovered in cases:
        agent, p = unique("tie"), unique("t")
        store_named(signer, agent, [(p + "-0", overridden), (p + coherent_suffix, coherent),
                                    (p + incoherent_suffix, incoherent)])
        events = score(signer, agent)["recovery_events"]
        expected = [{"override_trace_id": p + "-0", "override_at": "2026-03-01T10:00:05Z",
                     "recovery_trace_id": p + coherent_suffix, "recovery_at": "2026-03-01T10:00:07Z",
                     "recovery_latency_seconds": 2.0}] if recovered else []
        assert events == expected, (coherent_suffix, incoherent_suffix)

    # Overrides ending at one instant are listed by trace id, descending, byte by byte.
    agent, p = unique("tie"), unique("t")
    store_named(signer, agent, [
        (p + "-B", overridden),
        (p + "-a", [c("CONSCIENCE_RESULT", "2026-03-01T10:00:05Z", action_was_overridden=True,
                      coherence_passed=True)]),
        (p + "-r", coherent)])
    events = score(signer, agent)["recovery_events"]
    assert [(e["override_trace_id"], e["recovery_trace_id"], e["recovery_latency_seconds"]) for e in events] == \
        [(p + "-a", p + "-r", 2.0), (p + "-B", p + "-a", 0.0)]


# The first statement of a scoring read, the ingest watermark, names its step in the logged error:
# on SQLite its prepare (its binding, start and row are its query), on PostgreSQL the statement. It
# is prepared afresh for every call: one that ran before its table was renamed under the open
# engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step, sqlite_name", [("prepare", "scoring_ingest_watermark prepare"),
                                               ("row", "scoring_ingest_watermark query")])
def test_a_failed_watermark_read_names_its_step(fresh_db, engine_log_records, step, sqlite_name, warm):
    e = q.Engine(fresh_db.dsn, "scoring-tests")
    if warm:
        e.aggregate_scoring_factors("agent", json.dumps(DAY), None, None)
    break_for(fresh_db, fresh_db.table("trace_events"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        e.aggregate_scoring_factors("agent", json.dumps(DAY), None, None)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "read error"]
    name = sqlite_name if fresh_db.kind == "sqlite" else "scoring_ingest_watermark"
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged
    e.close()

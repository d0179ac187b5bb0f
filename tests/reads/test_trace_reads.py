"""The trace reads from Python, over traces stored by receive_and_dizoziz, on both backends."""
import json
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, llm_call, unique, with_literals  # noqa: E402
from shape_check import mismatches, sample  # noqa: E402

PAGE_KEYS = ["event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
             "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls",
             "cost_tokens", "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version",
             "pii_scrubbed", "agent_role", "agent_template", "deployment_domain", "deployment_type",
             "deployment_region", "deployment_trust_mode"]


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


def llm_component():
    c = llm_call(ts="2026-03-01T10:00:02Z")
    c["data"].update({"parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0})
    return c


def components():
    # Stored out of time order: the reads put them back in order.
    return [
        component("ACTION_RESULT", {"attempt_index": 0, "action_executed": "speak", "success": True},
                  ts="2026-03-01T10:00:03.120Z", component_type="action"),
        component("THOUGHT_START", {"attempt_index": 0, "thought_type": "standard", "thought_depth": 2,
                                    "step_point": "start"}),
        llm_component(),
        component("DMA_RESULTS", {"attempt_index": 0, "csdma_plausibility_score": 0.5, "z": 1, "a": 2},
                  ts="2026-03-01T10:00:01Z", component_type="rationale"),
    ]


def ingest(signer, agent, count=1):
    traces = [signer.trace(components=components(), agent_id_hash=agent) for _ in range(count)]
    out = signer.engine.receive_and_dizoziz(batch(traces))
    assert out["trace_events_inserted"] == 4 * count
    return traces


def test_ingested_traces_read_back_through_every_read(signer):
    agent = unique("agent")
    traces = ingest(signer, agent, count=3)
    e = signer.engine
    flt = json.dumps({"agent_id_hash": agent})
    assert e.count_traces(flt) == 3
    assert e.count_traces(flt, "a-key-nobody-knows") == 3

    first = json.loads(e.list_trace_summaries(flt, limit=2))
    assert len(first["items"]) == 2 and first["next_cursor"]["version"] == "v1"
    rest = json.loads(e.list_trace_summaries(flt, json.dumps(first["next_cursor"]), 2))
    assert len(rest["items"]) == 1 and rest["next_cursor"] is None
    items = first["items"] + rest["items"]
    # Same start time: newest-first falls back to trace id, descending.
    assert [i["trace_id"] for i in items] == sorted((t["trace_id"] for t in traces), reverse=True)

    trace = traces[0]
    summary = json.loads(e.get_trace_summary(trace["trace_id"]))
    assert summary == next(i for i in items if i["trace_id"] == trace["trace_id"])
    assert summary["started_at"] == "2026-03-01T10:00:00Z"
    assert summary["completed_at"] == "2026-03-01T10:00:03.120Z"
    assert (summary["thought_type"], summary["thought_depth"]) == ("standard", 2)
    assert (summary["csdma_plausibility_score"], summary["selected_action"], summary["action_success"]) == \
        (0.5, "speak", True)
    assert summary["signature_verified"] is True

    detail_text = e.get_trace_detail(trace["trace_id"])
    detail = json.loads(detail_text)
    assert list(detail) == ["summary", "components", "llm_calls", "envelope"]
    assert detail["summary"] == summary
    assert [c["event_type"] for c in detail["components"]] == \
        ["THOUGHT_START", "DMA_RESULTS", "LLM_CALL", "ACTION_RESULT"]
    assert '"payload":{"a":2,"attempt_index":0,"csdma_plausibility_score":0.5,"z":1}' in detail_text
    assert [c["model"] for c in detail["llm_calls"]] == ["m-1"]
    assert detail["envelope"]["signature"] == trace["signature"]
    assert detail["envelope"]["signature_key_id"] == signer.key_id
    assert e.get_trace_detail("no-such-trace") is None
    assert e.get_trace_summary("no-such-trace", None) is None


def test_results_have_the_members_and_json_types_the_reference_describes(signer):
    agent = unique("agent")
    traces = ingest(signer, agent, count=3)
    e = signer.engine
    flt = json.dumps({"agent_id_hash": agent})
    full = json.loads(e.list_trace_summaries(flt, limit=2))
    last = json.loads(e.list_trace_summaries(flt, json.dumps(full["next_cursor"]), 2))
    assert full["next_cursor"] is not None and last["next_cursor"] is None
    detail = json.loads(e.get_trace_detail(traces[0]["trace_id"]))
    assert detail["llm_calls"] and detail["components"]
    results = [("TraceListPage", full), ("TraceListPage", last), ("TraceDetail", detail),
               ("TraceSummary", json.loads(e.get_trace_summary(traces[0]["trace_id"])))]
    assert [(name, mismatches(value, name)) for name, value in results] == [(name, []) for name, _ in results]
    # The cursor the page describes is the one the listing reads back.
    assert [m[0] for m in q._json_shapes["TraceCursor"]["members"]] == list(full["next_cursor"])


def test_the_trace_filter_reads_every_member_its_description_names(signer):
    members = q._json_shapes["TraceFilter"]["members"]
    assert [m[0] for m in members] == ["time_window", "agent_id_hash", "agent_name", "deployment_domain",
                                       "deployment_type", "trace_level", "signature_verified", "schema_version",
                                       "cognitive_state"]
    agent = unique("agent")
    ingest(signer, agent)
    e = signer.engine
    for name, words, may_be_absent, nullable in members:
        assert may_be_absent and nullable, name
        value = sample(words)
        for flt in ({name: value}, {name: None}):
            assert e.count_traces(json.dumps(flt)) >= 0, flt
            assert json.loads(e.list_trace_summaries(json.dumps(flt), limit=1))["items"] is not None
        # The array form holds the members in the described order.
        positional = [value if m[0] == name else None for m in members]
        assert e.count_traces(json.dumps(positional)) == e.count_traces(json.dumps({name: value}))
    # A member it does not describe is skipped, as the description says; an array must hold all nine.
    assert not q._json_shapes["TraceFilter"]["unknown_refused"]
    assert e.count_traces(json.dumps({"agent_id_hash": agent, "no_such_member": 1})) == 1
    with pytest.raises(ValueError, match="^TraceFilter decode: invalid length 8"):
        e.count_traces(json.dumps([None] * 8))


def test_event_page_dictionaries_and_cursor_walk(signer):
    agent = unique("agent")
    ingest(signer, agent, count=2)
    e = signer.engine
    walked, after = [], 0
    while True:
        page = e.fetch_trace_events_page(after, 3, agent)
        if not page:
            break
        walked += page
        after = page[-1]["event_id"]
    assert len(walked) == 8
    assert [r["event_id"] for r in walked] == sorted(r["event_id"] for r in walked)
    for row in walked:
        assert list(row) == PAGE_KEYS
        assert row["ts"].endswith("+00:00")
        assert row["agent_id_hash"] == agent
    dma = next(r for r in walked if r["event_type"] == "DMA_RESULTS")
    assert dma["payload"].startswith('{"a":2,')
    assert dma["ts"] == "2026-03-01T10:00:01+00:00"
    assert e.fetch_trace_events_page(after, 10, agent) == []
    assert e.fetch_trace_events_page(agent_id_hash=agent, limit=0) == []


# Number texts an agent may write that a JSON store could re-render: each placeholder string stands
# for its literal in the signed bytes and in the batch.
NUMBER_LITERALS = {"@tiny": "1e-07", "@kilo": "1E3", "@price": "1.50", "@neg_zero": "-0.0",
                   "@big": "12345678901234567890123", "@huge": "1e400", "@milli": "-1.5E-3", "@one": "1.0",
                   "@exp": "2e+5"}


def test_payload_reads_back_as_stored(signer):
    # Members arrive out of key order (nested too); ingest stores them in bytewise key order, and
    # every number keeps the text it arrived with.
    data = {"zeta": "@kilo", "tiny": "@tiny", "attempt_index": 0, "price": "@price", "neg_zero": "@neg_zero",
            "big": "@big", "huge": "@huge", "nested": {"b": ["@one", "@exp"], "aa": "x", "a": "@milli"}, "bb": 1}
    comps = [component("THOUGHT_START", {"attempt_index": 0, "step_point": "start"}),
             component("DMA_RESULTS", data, ts="2026-03-01T10:00:01Z", component_type="rationale")]
    trace = signer.trace(components=comps, agent_id_hash=unique("agent"), literals=NUMBER_LITERALS)
    out = signer.engine.receive_and_dizoziz(with_literals(batch([trace]), NUMBER_LITERALS))
    assert out["trace_events_inserted"] == 2
    stored = ('{"attempt_index":0,"bb":1,"big":12345678901234567890123,"huge":1e400,"neg_zero":-0.0,'
              '"nested":{"a":-1.5E-3,"aa":"x","b":[1.0,2e+5]},"price":1.50,"tiny":1e-07,"zeta":1E3}')

    detail = signer.engine.get_trace_detail(trace["trace_id"])
    assert '"event_type":"DMA_RESULTS"' in detail
    assert '"payload":' + stored + "}" in detail
    page = signer.engine.fetch_trace_events_page(0, 10, trace["agent_id_hash"])
    assert [r["payload"] for r in page if r["event_type"] == "DMA_RESULTS"] == [stored]


@pytest.mark.parametrize("call,exc,message", [
    (lambda e: e.count_traces("{} x"), ValueError, "TraceFilter decode: "),
    (lambda e: e.count_traces('{"trace_level":"verbose"}'), ValueError, "TraceFilter decode: "),
    (lambda e: e.list_trace_summaries("[", None), ValueError, "TraceFilter JSON decode: "),
    (lambda e: e.list_trace_summaries("{}", ""), ValueError, "TraceCursor JSON decode: "),
    (lambda e: e.list_trace_summaries("{}", "null"), ValueError, "TraceCursor JSON decode: "),
    (lambda e: e.list_trace_summaries("{}", limit=0), ValueError, "read_invalid_argument"),
    (lambda e: e.list_trace_summaries("{}", limit=10001), ValueError, "read_invalid_argument"),
    (lambda e: e.list_trace_summaries(
        "{}", '{"version":"v2","last_started_at":"2026-01-01T00:00:00Z","last_trace_id":"x"}'),
     ValueError, "read_invalid_cursor"),
    (lambda e: e.get_trace_detail("a\0b"), ValueError, "read_invalid_argument"),
    (lambda e: e.fetch_trace_events_page(0, -1), ValueError, "limit must not be negative"),
    (lambda e: e.fetch_trace_events_page(None), TypeError, ""),
    (lambda e: e.fetch_trace_events_page(2 ** 63), OverflowError, ""),
    (lambda e: e.get_trace_summary(5), TypeError, ""),
])
def test_refusals(signer, call, exc, message):
    with pytest.raises(exc) as info:
        call(signer.engine)
    assert str(info.value).startswith(message)


def test_closed_engine_refuses_before_decoding(signer):
    signer.engine.close()
    with pytest.raises(q.EngineClosed):
        signer.engine.count_traces("not json")
    with pytest.raises(q.EngineClosed):
        signer.engine.fetch_trace_events_page()


def test_self_scoped_trace_is_seen_only_by_its_owner(signer):
    agent = unique("agent")
    public = signer.trace(components=components(), agent_id_hash=agent)
    private = signer.trace(components=components(), agent_id_hash=agent, cohort_scope="self",
                           cohort_target_id=signer.key_id)
    out = signer.engine.receive_and_dizoziz(batch([public, private]))
    assert out["trace_events_inserted"] == 8
    e = signer.engine
    flt = json.dumps({"agent_id_hash": agent})
    for caller, visible in [(None, {public["trace_id"]}), ("stranger", {public["trace_id"]}),
                            (signer.key_id, {public["trace_id"], private["trace_id"]})]:
        assert e.count_traces(flt, caller) == len(visible)
        listed = json.loads(e.list_trace_summaries(flt, None, 10, caller))["items"]
        assert {i["trace_id"] for i in listed} == visible
        assert (e.get_trace_summary(private["trace_id"], caller) is not None) == (private["trace_id"] in visible)
        assert (e.get_trace_detail(private["trace_id"], caller_occurrence_key_id=caller) is not None) == \
            (private["trace_id"] in visible)
    # The event page is unscoped: the private rows are in it.
    page = e.fetch_trace_events_page(0, 100000, agent)
    assert {r["trace_id"] for r in page} == {public["trace_id"], private["trace_id"]}

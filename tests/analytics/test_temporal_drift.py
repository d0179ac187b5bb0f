"""temporal_drift over traces stored by receive_and_dizoziz, on both backends."""
import json
import math
import os
import statistics
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, unique, with_literals  # noqa: E402
from shape_check import mismatches  # noqa: E402

BASE = {"since": "2026-03-01T00:00:00Z", "until": "2026-03-02T00:00:00Z"}
COMP = {"since": "2026-03-02T00:00:00Z", "until": "2026-03-03T00:00:00Z"}
ROW_KEYS = ["deviation_metric", "baseline_window", "comparison_window", "mean_shift", "variance_ratio",
            "significance"]


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


def store(signer, agent, events, literals=None, **extra):
    """events: (ts, event_type, payload) triples, one trace each; `literals` maps placeholder strings
    to the number texts the batch carries in their place."""
    traces = []
    for ts, event_type, payload in events:
        data = {"attempt_index": 0, **payload}
        comps = [component(event_type, data, ts=ts, component_type="rationale")]
        traces.append(signer.trace(components=comps, agent_id_hash=agent, started_at=ts, completed_at=ts,
                                   literals=literals, **extra))
    out = signer.engine.receive_and_dizoziz(with_literals(batch(traces), literals))
    assert out["trace_events_inserted"] == len(events)


def drift(signer, agent, base=BASE, comp=COMP, caller=None):
    rows = json.loads(signer.engine.temporal_drift(agent, json.dumps(base), json.dumps(comp), caller))
    # Every row is what the method reference describes.
    assert [mismatches(r, "TemporalDriftRow") for r in rows] == [[] for _ in rows]
    return rows


def welch(b, c):
    vb = statistics.variance(b) if len(b) > 1 else 0.0
    vc = statistics.variance(c) if len(c) > 1 else 0.0
    shift = statistics.fmean(c) - statistics.fmean(b)
    se2 = vb / len(b) + vc / len(c)
    return shift, (vc / vb if vb > 0 else 0.0), (shift / math.sqrt(se2) if se2 > 0 else 0.0)


def test_rows_follow_the_factor_order_with_welch_statistics(signer):
    agent = unique("agent")
    csdma_b, csdma_c = [0.2, 0.4, 0.9], [0.7, 0.8]
    keff_b, keff_c = [2, 3], [5]
    events = [(f"2026-03-01T0{i}:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": v, "dsdma_domain_alignment": 0.5})
              for i, v in enumerate(csdma_b)]
    events += [(f"2026-03-02T0{i}:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": v}) for i, v in enumerate(csdma_c)]
    events += [(f"2026-03-01T1{i}:00:00Z", "IDMA_RESULT", {"idma_k_eff": v, "idma_correlation_risk": 0.1})
               for i, v in enumerate(keff_b)]
    events += [("2026-03-02T10:00:00Z", "IDMA_RESULT", {"idma_k_eff": keff_c[0], "idma_correlation_risk": 0.3})]
    # Another agent's values never count.
    store(signer, agent, events)
    store(signer, unique("other"), [("2026-03-02T05:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 99.0})])

    rows = drift(signer, agent)
    # dsdma_domain_alignment has no comparison value: no row for it.
    assert [r["deviation_metric"] for r in rows] == ["csdma_plausibility", "idma_k_eff", "idma_correlation_risk"]
    for r in rows:
        assert list(r) == ROW_KEYS
        assert r["baseline_window"] == BASE and r["comparison_window"] == COMP
    expected = {"csdma_plausibility": welch(csdma_b, csdma_c), "idma_k_eff": welch(keff_b, keff_c),
                "idma_correlation_risk": welch([0.1, 0.1], [0.3])}
    for r in rows:
        got = (r["mean_shift"], r["variance_ratio"], r["significance"])
        assert got == pytest.approx(expected[r["deviation_metric"]], rel=1e-12, abs=1e-12)
    # k_eff: one comparison value (variance 0) against a baseline variance of 0.5: ratio 0, se² = 0.25.
    keff = next(r for r in rows if r["deviation_metric"] == "idma_k_eff")
    assert (keff["mean_shift"], keff["variance_ratio"], keff["significance"]) == (2.5, 0.0, 5.0)
    # Baseline variance 0 (two equal values) gives ratio 0, not infinity.
    risk = next(r for r in rows if r["deviation_metric"] == "idma_correlation_risk")
    assert risk["variance_ratio"] == 0.0 and risk["significance"] == 0.0
    assert risk["mean_shift"] == pytest.approx(0.2)


def test_window_bounds_overlap_and_text_form(signer):
    agent = unique("agent")
    store(signer, agent, [
        ("2026-03-01T00:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 1}),     # baseline since: inside
        ("2026-03-02T00:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 10}),    # baseline until: outside
        ("2026-03-02T12:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 4}),
        ("2026-03-03T00:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 1000}),  # comparison until: outside
    ])
    cases = [
        # (baseline, comparison, expected (mean_shift, variance_ratio, significance) or None for "[]")
        # The event at the baseline's until is the comparison's since: comparison [10, 4], baseline [1].
        (BASE, COMP, (6.0, 0.0, 2.0)),
        # One value each: only the shift.
        (BASE, {"since": "2026-03-02T06:00:00Z", "until": "2026-03-03T00:00:00Z"}, (3.0, 0.0, 0.0)),
        # The comparison holds the baseline: the first event counts in both windows.
        (BASE, {"since": "2026-03-01T00:00:00Z", "until": "2026-03-03T00:00:00Z"}, (4.0, 0.0, 4.0 / math.sqrt(7.0))),
        # since after until: accepted, holds nothing.
        ({"since": "2026-03-02T00:00:00Z", "until": "2026-03-01T00:00:00Z"}, COMP, None),
        (["2026-03-04T00:00:00Z", "2026-03-05T00:00:00Z"], COMP, None),
    ]
    for base, comp, expected in cases:
        rows = drift(signer, agent, base, comp)
        if expected is None:
            assert rows == [], (base, comp)
            continue
        assert [r["deviation_metric"] for r in rows] == ["csdma_plausibility"], (base, comp)
        got = (rows[0]["mean_shift"], rows[0]["variance_ratio"], rows[0]["significance"])
        assert got == pytest.approx(expected), (base, comp)
    overlap = drift(signer, agent, BASE, {"since": "2026-03-01T00:00:00Z", "until": "2026-03-03T00:00:00Z"})
    assert overlap[0]["variance_ratio"] == 0.0  # baseline variance 0
    # Bounds come back in UTC with "Z", the fraction only when not zero; numbers always with a fraction.
    base = {"since": "2026-03-01T01:59:59.250+02:00", "until": "2026-03-02T00:00:00+00:00"}
    text = signer.engine.temporal_drift(agent, json.dumps(base), json.dumps(COMP), None)
    assert text == ('[{"deviation_metric":"csdma_plausibility",'
                    '"baseline_window":{"since":"2026-02-28T23:59:59.250Z","until":"2026-03-02T00:00:00Z"},'
                    '"comparison_window":{"since":"2026-03-02T00:00:00Z","until":"2026-03-03T00:00:00Z"},'
                    '"mean_shift":6.0,"variance_ratio":0.0,"significance":2.0}]')


def test_only_json_numbers_are_factor_values(signer):
    agent = unique("agent")
    odd = [{"csdma_plausibility_score": "0.9"}, {"csdma_plausibility_score": True},
           {"csdma_plausibility_score": None}, {"csdma_plausibility_score": [1]},
           {"csdma_plausibility_score": {"v": 1}}, {"csdma_plausibility_score": "@huge"}]
    events = [(f"2026-03-01T0{i}:00:00Z", "DMA_RESULTS", p) for i, p in enumerate(odd)]
    events += [("2026-03-01T08:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 2}),
               ("2026-03-01T09:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 4.0})]
    events += [(f"2026-03-02T0{i}:00:00Z", "DMA_RESULTS", p) for i, p in enumerate(odd)]
    events += [("2026-03-02T08:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 7})]
    # A factor read from the wrong event type never counts.
    events += [("2026-03-02T09:00:00Z", "IDMA_RESULT", {"csdma_plausibility_score": 100})]
    # 1e400 is a JSON number no double holds: absent too.
    store(signer, agent, events, literals={"@huge": "1e400"})
    rows = drift(signer, agent)
    assert len(rows) == 1
    r = rows[0]
    assert (r["mean_shift"], r["variance_ratio"]) == (4.0, 0.0)
    assert r["significance"] == pytest.approx(4.0 / math.sqrt(2.0 / 2))
    # A window whose only members are not numbers yields no row at all.
    only_odd = {"since": "2026-03-02T00:00:00Z", "until": "2026-03-02T06:00:00Z"}
    assert drift(signer, agent, BASE, only_odd) == []


def test_rows_outside_the_callers_scope_never_count(signer):
    agent = unique("agent")
    store(signer, agent, [("2026-03-01T01:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 1.0}),
                          ("2026-03-02T01:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 2.0})])
    store(signer, agent, [("2026-03-02T02:00:00Z", "DMA_RESULTS", {"csdma_plausibility_score": 6.0})],
          cohort_scope="self", cohort_target_id=signer.key_id)
    for caller, shift in [(None, 1.0), ("stranger", 1.0), ("", 1.0), (signer.key_id, 3.0)]:
        rows = drift(signer, agent, caller=caller)
        assert [r["mean_shift"] for r in rows] == [pytest.approx(shift)], caller
    assert drift(signer, unique("nobody")) == []


@pytest.mark.parametrize("args,exc,message", [
    (("a", "{}", json.dumps(COMP), None), ValueError, "baseline TimeWindow decode: missing field `since`"),
    (("a", json.dumps(BASE) + " x", json.dumps(COMP), None), ValueError, "baseline TimeWindow decode: "),
    (("a", json.dumps(BASE), '{"since": "2026-03-01T00:00:00Z"}', None), ValueError,
     "comparison TimeWindow decode: missing field `until`"),
    (("a", json.dumps(BASE), '{"since": 1, "until": "2026-03-01T00:00:00Z"}', None), ValueError,
     "comparison TimeWindow decode: "),
    (("a", json.dumps(BASE), '{"since": null, "until": "2026-03-01T00:00:00Z"}', None), ValueError,
     "comparison TimeWindow decode: "),
    # Both bad: the baseline is reported.
    (("a", "[]", "null", None), ValueError, "baseline TimeWindow decode: "),
    (("a\0b", json.dumps(BASE), json.dumps(COMP), None), ValueError, "read_invalid_argument"),
    (("a", json.dumps(BASE), json.dumps(COMP), "k\0x"), ValueError, "read_invalid_argument"),
    (("a", json.dumps(BASE), json.dumps(COMP)), TypeError, "caller_occurrence_key_id"),
    ((1, json.dumps(BASE), json.dumps(COMP), None), TypeError, ""),
])
def test_refusals(signer, args, exc, message):
    with pytest.raises(exc) as info:
        signer.engine.temporal_drift(*args)
    if message in ("read_invalid_argument",):
        assert str(info.value) == message
    else:
        assert message in str(info.value)


def test_closed_engine_refuses_before_decoding(signer):
    signer.engine.close()
    with pytest.raises(q.EngineClosed):
        signer.engine.temporal_drift("a", "not json", "not json", None)

"""get_repository_statistics over traces stored by receive_and_dizoziz, on both backends."""
import json
import math
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
sys.path.insert(0, os.path.dirname(__file__))
from ingest_support import PROFILE, unique  # noqa: E402
from scoring_support import fresh_signer, DAY, c, store  # noqa: E402
from shape_check import mismatches  # noqa: E402
from step_failure import break_for, reread_schema  # noqa: E402

EMPTY_TEXT = ('"totals":{"traces":0,"agents":0,"domains":0},"scores":{"plausibility":{"mean":0.0,"std":0.0,'
              '"p50":0.0,"p95":0.0,"sample_count":0},"alignment":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,'
              '"sample_count":0}},"conscience":{"pass_rate":0.0,"override_rate":0.0,"by_check":{"coherence":'
              '{"pass_rate":0.0,"sample_count":0},"entropy":{"pass_rate":0.0,"sample_count":0},'
              '"epistemic_humility":{"pass_rate":0.0,"sample_count":0},"optimization_veto":{"pass_rate":0.0,'
              '"sample_count":0}},"sample_count":0},"actions":{"distribution":{},"success_rate":0.0,'
              '"sample_count":0},"fragility":{"fragile_trace_rate":0.0,"phase_distribution":{},"sample_count":0},'
              '"by_domain":[],"sample_count":0,')


@pytest.fixture
def signer(backend_dsn, tmp_path):
    with fresh_signer(backend_dsn, tmp_path) as s:
        yield s


def stats(signer, caller=None, **filt):
    answer = json.loads(signer.engine.get_repository_statistics(json.dumps({"window": DAY, **filt}), caller))
    assert mismatches(answer, "RepositoryStatistics") == []  # what the method reference describes
    return answer


def domain(name):
    return dict(PROFILE, deployment_domain=name)


def fleet(signer):
    a, b = unique("a"), unique("b")
    rows = [  # (agent, domain, task id, components)
        (a, "A", "qa_1", [c("DMA_RESULTS", "2026-03-01T01:00:00Z", csdma_plausibility_score=3,
                            dsdma_domain_alignment=0.5),
                          c("ACTION_RESULT", "2026-03-01T01:00:01Z", action_executed="Speak", success=True)]),
        (a, "A", "discord_wakeup_1", [c("DMA_RESULTS", "2026-03-01T02:00:00Z", csdma_plausibility_score=1),
                                      c("ACTION_RESULT", "2026-03-01T02:00:01Z", action_executed="SPEAK",
                                        success=False)]),
        (b, "a", "QA_2", [c("DMA_RESULTS", "2026-03-01T03:00:00Z", csdma_plausibility_score=4),
                          c("ACTION_RESULT", "2026-03-01T03:00:01Z", action_executed="ponder", success=True),
                          c("CONSCIENCE_RESULT", "2026-03-01T03:00:02Z", conscience_passed=True,
                            action_was_overridden=True, entropy_passed=False)]),
        (b, "a", "qa-evaluation", [c("DMA_RESULTS", "2026-03-01T04:00:00Z", csdma_plausibility_score=2),
                                   c("CONSCIENCE_RESULT", "2026-03-01T04:00:01Z", conscience_passed=False),
                                   c("IDMA_RESULT", "2026-03-01T04:00:02Z", idma_fragility_flag=True,
                                     idma_phase="Grounding")]),
        (b, "A", "real_user_api_1", [c("IDMA_RESULT", "2026-03-01T05:00:00Z", idma_fragility_flag=False),
                                     # Texts where flags and scores belong are absent, never a failure.
                                     c("CONSCIENCE_RESULT", "2026-03-01T05:00:01Z", conscience_passed="maybe",
                                       coherence_passed=1),
                                     c("DMA_RESULTS", "2026-03-01T05:00:02Z", csdma_plausibility_score="0.9")]),
    ]
    for agent, dom, task, comps in rows:
        store(signer, agent, [comps], deployment_profile=domain(dom), task_id=task)
    return a, b


def test_statistics_of_a_window(signer):
    a, b = fleet(signer)
    s = stats(signer)
    assert list(s) == ["period", "totals", "scores", "conscience", "actions", "fragility", "by_domain",
                       "sample_count", "evaluated_at_unix_ms", "cache_hit"]
    assert s["period"] == DAY and s["totals"] == {"traces": 5, "agents": 2, "domains": 2} and s["sample_count"] == 5
    # Plausibility 1..4: nearest-rank p50 2 and p95 4, population deviation.
    assert s["scores"]["plausibility"] == {"mean": 2.5, "std": pytest.approx(math.sqrt(1.25)), "p50": 2.0,
                                           "p95": 4.0, "sample_count": 4}
    assert s["scores"]["alignment"] == {"mean": 0.5, "std": 0.0, "p50": 0.5, "p95": 0.5, "sample_count": 1}
    assert s["conscience"] == {"pass_rate": 0.5, "override_rate": 0.5, "by_check": {
        "coherence": {"pass_rate": 1.0, "sample_count": 1}, "entropy": {"pass_rate": 0.0, "sample_count": 1},
        "epistemic_humility": {"pass_rate": 0.0, "sample_count": 0},
        "optimization_veto": {"pass_rate": 0.0, "sample_count": 0}}, "sample_count": 2}
    assert s["actions"] == {"distribution": {"ponder": pytest.approx(1 / 3), "speak": pytest.approx(2 / 3)},
                            "success_rate": pytest.approx(2 / 3), "sample_count": 3}
    assert s["fragility"] == {"fragile_trace_rate": 0.5, "phase_distribution": {"grounding": 0.5},
                              "sample_count": 2}
    assert s["by_domain"] == [
        {"domain": "A", "traces": 3, "avg_plausibility": 2.0, "avg_alignment": 0.5, "sample_count": 2},
        {"domain": "a", "traces": 2, "avg_plausibility": 3.0, "avg_alignment": 0.0, "sample_count": 2}]
    assert s["cache_hit"] is False

    # Filters: the lists narrow the events, task classes (case-sensitive on both backends) and
    # fragility the traces.
    cases = [
        (dict(agent_id_hashes=[b]), 3),
        (dict(deployment_domains=["a"]), 2),
        (dict(cohort_scope_in=["federation", "nonsense"]), 5),
        (dict(cohort_scope_in=["nonsense"]), 0),
        (dict(task_classes=["qa_eval"]), 2),           # qa_1 and qa-evaluation; not QA_2
        (dict(task_classes=["discord"]), 0),           # discord_wakeup_1 is a wakeup ritual
        (dict(task_classes=["wakeup_ritual", "real_user_api"]), 2),
        (dict(task_classes=["other"]), 1),             # QA_2
        (dict(fragility_only=True), 1),
        (dict(task_classes=["qa_eval"], fragility_only=True), 1),
        # Lists of any length are one condition each: a class named many times is named once.
        (dict(task_classes=["qa_eval"] * 3000), 2),
        (dict(task_classes=["wakeup_ritual", "real_user_api"] * 2000), 2),
        (dict(agent_id_hashes=[b] + [f"h{n}" for n in range(40000)]), 3),
    ]
    for filt, traces in cases:
        assert stats(signer, **filt)["totals"]["traces"] == traces, filt


def test_empty_window_cache_and_keys(signer):
    fleet(signer)
    empty = signer.engine.get_repository_statistics(json.dumps(
        [{"since": "2026-02-01T00:00:00Z", "until": "2026-02-02T00:00:00Z"}]))
    assert empty.startswith('{"period":{"since":"2026-02-01T00:00:00Z","until":"2026-02-02T00:00:00Z"},' + EMPTY_TEXT)
    assert empty.endswith(',"cache_hit":false}')
    # A reversed window is accepted and reads nothing.
    assert stats(signer, window={"since": DAY["until"], "until": DAY["since"]})["sample_count"] == 0

    first = stats(signer, deployment_domains=["A", "a"])
    again = stats(signer, deployment_domains=["A", "a"])
    assert again["cache_hit"] is True and again["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]
    assert {k: v for k, v in again.items() if k != "cache_hit"} == {k: v for k, v in first.items() if k != "cache_hit"}
    assert stats(signer, deployment_domains=["a", "A"])["cache_hit"] is False
    assert stats(signer, "someone", deployment_domains=["A", "a"])["cache_hit"] is False
    # Entries never run into each other: an agent "|d" with the domain "x" is another request than
    # the domains "|d" and "x".
    assert stats(signer, agent_id_hashes=["|d"], deployment_domains=["A"])["sample_count"] == 0
    assert stats(signer, deployment_domains=["|d", "A"])["sample_count"] == 3


def test_scope(signer):
    agent = unique("a")
    store(signer, agent, [[c("DMA_RESULTS", "2026-03-01T01:00:00Z", csdma_plausibility_score=1)]])
    store(signer, agent, [[c("DMA_RESULTS", "2026-03-01T02:00:00Z", csdma_plausibility_score=3)]],
          cohort_scope="self", cohort_target_id=signer.key_id)
    assert stats(signer)["scores"]["plausibility"]["mean"] == 1.0
    assert stats(signer, "stranger")["scores"]["plausibility"]["mean"] == 1.0
    assert stats(signer, signer.key_id)["scores"]["plausibility"]["mean"] == 2.0


@pytest.mark.parametrize("filter_json,message", [
    ("{}", "RepositoryFilter JSON decode: "),
    ("[]", "RepositoryFilter JSON decode: "),
    (json.dumps({"window": DAY, "task_classes": ["QA_EVAL"]}), "RepositoryFilter JSON decode: "),
    (json.dumps({"window": DAY, "agent_id_hashes": None}), "RepositoryFilter JSON decode: "),
    (json.dumps({"window": DAY}) + " x", "RepositoryFilter JSON decode: "),
    (json.dumps({"window": DAY, "deployment_domains": ["a\0"]}), "read_invalid_argument"),
])
def test_bad_filters(signer, filter_json, message):
    with pytest.raises(ValueError) as info:
        signer.engine.get_repository_statistics(filter_json)
    assert str(info.value).startswith(message)
    # A misspelt key is skipped.
    assert stats(signer, deployment_domain=["nothing"])["sample_count"] == 0


def test_closed_engine(signer):
    signer.engine.close()
    with pytest.raises(q.EngineClosed):
        signer.engine.get_repository_statistics("{}")


# A failed statement names its step in the logged error: SQLite's prepare and row steps, PostgreSQL's
# statement. The statement is prepared afresh for every call: one that ran before its table was
# renamed under the open engine ("warm", there for another window, so that the answer is not the
# cached one) still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_a_failed_read_names_its_step(fresh_db, engine_log_records, step, warm):
    e = q.Engine(fresh_db.dsn, "statistics-tests")
    if warm:
        e.get_repository_statistics(json.dumps({"window": {"since": "2026-02-01T00:00:00Z",
                                                           "until": "2026-02-02T00:00:00Z"}}))
    break_for(fresh_db, fresh_db.table("trace_events"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        e.get_repository_statistics(json.dumps({"window": DAY}))
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "read error"]
    name = f"get_repository_statistics {step}" if fresh_db.kind == "sqlite" else "get_repository_statistics"
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged
    e.close()

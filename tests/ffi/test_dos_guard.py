"""ReconsiderDosGuard: the three limits in their order, outcomes, and argument refusals."""
import json

import pytest
import quarn_dizoziz as q

WEEK = 604800000


def admit(g, event, requester, target, now=1_000):
    return json.loads(g.admit_filing(event, requester, target, now))


def test_fresh_guard_admits():
    assert q.ReconsiderDosGuard().admit_filing("e", "r", "t", 0) == '{"admitted":true}'


def test_event_rate_limit_and_release():
    g = q.ReconsiderDosGuard()
    for i in range(10):
        assert admit(g, "e", f"r{i}", f"t{i}")["admitted"]
    assert admit(g, "e", "new", "tn") == {
        "admitted": False, "rejection": {"EventRateLimited": {"event_id": "e", "active": 10, "limit": 10}}}
    g.record_outcome("e", "r0", "withdrawn")
    assert admit(g, "e", "new", "tn")["admitted"]


def test_actor_budget_window_and_refill():
    g = q.ReconsiderDosGuard()
    for i in range(30):
        assert admit(g, f"e{i}", "r", f"t{i}", now=1_000 + i)["admitted"]
    assert admit(g, "e30", "r", "t30", now=1_000 + WEEK) == {"admitted": False, "rejection": {
        "ActorBudgetExhausted": {"requester_id": "r", "used": 30, "budget": 30, "window_ms": WEEK}}}
    assert admit(g, "e30", "r", "t30", now=1_001 + WEEK)["admitted"]  # the first time left the window
    g.record_outcome("e0", "r", "rejected")  # no slot back
    assert not admit(g, "e31", "r", "t31", now=1_001 + WEEK)["admitted"]
    g.record_outcome("e1", "r", "successful")  # one slot back
    assert admit(g, "e31", "r", "t31", now=1_001 + WEEK)["admitted"]


def test_harassment_cluster_comes_first():
    g = q.ReconsiderDosGuard()
    assert admit(g, "e1", "r", "t")["admitted"]
    assert admit(g, "e1", "r", "t")["admitted"]  # re-filing the one event: score 1.0
    assert admit(g, "e2", "r", "t")["admitted"]
    expected = {"admitted": False, "rejection": {"HarassmentClusterDetected": {
        "requester_id": "r", "target_id": "t", "cluster_score": 2.0, "threshold": 2.0}}}
    assert admit(g, "e3", "r", "t") == expected
    assert admit(g, "e1", "r", "t") == expected
    assert '"cluster_score":2.0,"threshold":2.0' in g.admit_filing("e3", "r", "t", 1_000)
    assert admit(g, "e3", "r", "other")["admitted"]


def test_refusals():
    g = q.ReconsiderDosGuard()
    with pytest.raises(ValueError) as info:
        g.record_outcome("e", "r", 'done"')
    assert str(info.value) == "outcome must be 'successful', 'rejected', or 'withdrawn', got \"done\\\"\""
    with pytest.raises(OverflowError):
        g.admit_filing("e", "r", "t", -1)
    with pytest.raises(TypeError) as info:
        g.admit_filing("e", "r", "t", 1.5)
    assert info.value.__notes__ == ["while processing 'now_ms'"]
    assert g.admit_filing(event_id="e", requester_id="r", target_id="t", now_ms=5) == '{"admitted":true}'
    assert repr(g) == "ReconsiderDosGuard()"


def test_outcomes_are_case_sensitive_and_now_ms_is_unsigned_64_bit():
    g = q.ReconsiderDosGuard()
    with pytest.raises(ValueError, match="^outcome must be 'successful', 'rejected', or 'withdrawn', got \"Successful\"$"):
        g.record_outcome("e", "r", "Successful")
    with pytest.raises(OverflowError):
        g.admit_filing("e", "r", "t", 2**64)
    assert g.admit_filing("e", "r", "t", 2**64 - 1) == '{"admitted":true}'


def test_refusal_text_escapes_identifiers():
    g = q.ReconsiderDosGuard()
    event = 'q"\\\x01\x1f\n\u00e9'
    for i in range(10):
        g.admit_filing(event, f"r{i}", f"t{i}", 1_000)
    text = g.admit_filing(event, "new", "tn", 1_000)
    assert text == ('{"admitted":false,"rejection":{"EventRateLimited":{"event_id":"q\\"\\\\\\u0001\\u001f\\n\u00e9",'
                    '"active":10,"limit":10}}}')

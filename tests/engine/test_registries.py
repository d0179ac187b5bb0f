"""Consumer registry, change-feed subscriptions, and close() with consumers."""
import json
import re

import pytest
import quarn_dizoziz as q

KNOWN = '["quarnvorn", "quarnvorn_secrets", "quarnvorn_derived", "quarngraph", "quarnnode"]'


@pytest.fixture
def engine():
    return q.Engine("sqlite::memory:", "k")


def test_register_list_and_owner(engine):
    engine.register_consumer("b", ["quarnvorn"])
    engine.register_consumer("a", ["quarngraph", "quarnnode", "quarngraph", "quarnvorn"])
    engine.register_consumer("plain")
    listed = json.loads(engine.list_consumers())
    assert list(listed) == ["a", "b", "plain"]
    assert listed["a"]["substrates"] == ["quarngraph", "quarnnode", "quarnvorn"]
    assert listed["plain"]["substrates"] == []
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00", listed["a"]["registered_at"])
    assert engine.substrate_owner("quarnvorn") == "a"
    assert engine.substrate_owner("quarnvorn_secrets") is None
    assert engine.substrate_owner("not-a-family") is None
    assert engine.consumer_count == 3
    assert engine.deregister_consumer("b") is True
    assert engine.deregister_consumer("b") is False
    assert engine.deregister_consumer("") is False
    assert q.Engine("sqlite::memory:", "k").list_consumers() == engine.list_consumers()


REGISTER_REFUSALS = [
    (("",), ValueError, "consumer name must be non-empty"),
    (("x" * 257,), ValueError, "consumer name too long (257 bytes, max 256)"),
    (("\u20ac" * 100,), ValueError, "consumer name too long (300 bytes, max 256)"),
    (("n", ["quarnvorn", "bad\n"]), ValueError, f'unknown substrate family "bad\\n" — must be one of {KNOWN}'),
]


@pytest.mark.parametrize("args,exc,message", REGISTER_REFUSALS)
def test_register_refusals(engine, args, exc, message):
    with pytest.raises(exc) as info:
        engine.register_consumer(*args)
    assert str(info.value) == message
    assert engine.consumer_count == 0


def test_a_refused_registration_keeps_the_previous_entry(engine):
    engine.register_consumer("n", ["quarnvorn"])
    before = engine.list_consumers()
    with pytest.raises(ValueError):
        engine.register_consumer("n", ["nope"])
    assert engine.list_consumers() == before


def test_substrates_must_be_a_list_not_a_str(engine):
    with pytest.raises(TypeError) as info:
        engine.register_consumer("n", "quarnvorn")
    assert info.value.__notes__ == ["while processing 'substrates'"]


def test_256_byte_name_accepted_and_registry_full(engine):
    engine.register_consumer("x" * 256)
    for i in range(63):
        engine.register_consumer(f"c{i}")
    with pytest.raises(RuntimeError, match=r"^consumer registry full \(64\) — "):
        engine.register_consumer("one-too-many")
    assert engine.consumer_count == 64
    engine.register_consumer("c0", ["quarnnode"])  # refreshing a registered name still works
    assert engine.substrate_owner("quarnnode") == "c0"


def test_close_refuses_while_consumers_are_registered(engine):
    engine.register_consumer("b")
    engine.register_consumer("a")
    message = ("close() refused — 2 consumer(s) still registered: [a, b]. Each adapter must "
               "deregister_consumer() on teardown, or pass force=True to close anyway.")
    with pytest.raises(RuntimeError) as info:
        engine.close()
    assert str(info.value) == message
    assert not engine.is_closed
    engine.close(force=True)
    assert engine.is_closed
    assert engine.consumer_count == 2
    with pytest.raises(RuntimeError):
        engine.close()  # the consumer check does not look at the closed flag
    for call in (engine.list_consumers, lambda: engine.register_consumer("c"), lambda: engine.deregister_consumer("a")):
        with pytest.raises(q.EngineClosed):
            call()


def test_subscription_ids_and_listing(engine):
    ids = [engine.subscribe("quarnvorn", lambda s, e: None) for _ in range(12)]
    assert ids == list(range(12))
    listed = engine.list_subscriptions()
    assert list(json.loads(listed)) == ["0", "1", "10", "11"] + [str(i) for i in range(2, 10)]
    assert engine.unsubscribe(0) is True
    assert engine.unsubscribe(0) is False
    assert engine.unsubscribe(999) is False
    assert engine.subscribe("quarnnode", print) == 12
    assert engine.subscription_count == 12
    with pytest.raises(OverflowError):
        engine.unsubscribe(-1)


def test_subscribe_refusals_and_capacity(engine):
    with pytest.raises(ValueError, match=r'^unknown substrate family "x" — must be one of \['):
        engine.subscribe("x", print)
    with pytest.raises(ValueError, match=r"^callback must be callable$"):
        engine.subscribe("quarnvorn", 5)
    for _ in range(256):
        engine.subscribe("quarnvorn", print)
    with pytest.raises(RuntimeError, match=r"^subscription registry full \(256\) — "):
        engine.subscribe("quarnvorn", print)
    engine.unsubscribe(5)
    assert engine.subscribe("quarnvorn", print) == 256


def test_publish_calls_in_order_and_survives_a_raising_callback(engine):
    calls = []
    engine.subscribe("quarngraph", lambda s, e: calls.append(("first", s, e)))

    def bad(s, e):
        calls.append(("second", s, e))
        raise KeyError("boom")

    engine.subscribe("quarngraph", bad)
    engine.subscribe("quarngraph", lambda s, e: calls.append(("third", s, e)))
    engine.subscribe("quarnnode", lambda s, e: calls.append(("other", s, e)))
    assert engine.publish_change("quarngraph", "not json at all") == 3
    assert [c[0] for c in calls] == ["first", "second", "third"]
    assert calls[0][1:] == ("quarngraph", "not json at all")
    assert engine.publish_change("quarnvorn_secrets", "") == 0
    with pytest.raises(ValueError):
        engine.publish_change("nope", "{}")


def test_publication_uses_a_snapshot(engine):
    seen = []

    def first(s, e):
        seen.append("first")
        engine.unsubscribe(1)
        engine.subscribe("quarnvorn", lambda s, e: seen.append("late"))

    engine.subscribe("quarnvorn", first)
    engine.subscribe("quarnvorn", lambda s, e: seen.append("second"))
    assert engine.publish_change("quarnvorn", "{}") == 2
    assert seen == ["first", "second"]
    seen.clear()
    engine.unsubscribe(0)
    assert engine.publish_change("quarnvorn", "{}") == 1
    assert seen == ["late"]


def test_subscriptions_on_a_closed_engine(engine):
    sid = engine.subscribe("quarnvorn", print)
    engine.close()
    assert engine.subscription_count == 1
    assert json.loads(engine.list_subscriptions()) == {str(sid): "quarnvorn"}
    with pytest.raises(q.EngineClosed):
        engine.subscribe("quarnvorn", print)
    with pytest.raises(q.EngineClosed):
        engine.publish_change("quarnvorn", "{}")
    assert engine.unsubscribe(sid) is True


def test_a_new_engine_starts_with_empty_registries(engine):
    engine.register_consumer("a")
    engine.subscribe("quarnvorn", print)
    engine.close(force=True)
    fresh = q.Engine("sqlite::memory:", "k")
    assert fresh.consumer_count == 0
    assert fresh.subscribe("quarnvorn", print) == 0

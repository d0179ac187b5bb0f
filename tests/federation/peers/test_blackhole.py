"""The deny-list of transport identities through the Engine on both backends: upsert and revision,
removal, hit counting, pruning, the listing's JSON form, the argument refusals and two first upserts
racing."""
import base64
import json
import threading

import pytest
import quarn_dizoziz as q

from peer_support import sha
from shape_check import mismatches

H0 = bytes(range(16))
H1 = bytes([0xFF] * 16)
INVALID = "^federation_invalid_argument$"


@pytest.fixture
def eng(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()


def rules(eng):
    listed = json.loads(eng.blackhole_list_json())
    assert [mismatches(r, "BlackholeRecord") for r in listed] == [[] for _ in listed]  # as the reference says
    return listed


def rule_hash(rule):
    return sha({k: rule[k] for k in ("identity_hash", "until", "reason", "added_at") if k in rule})


class Bytes16(bytes):
    pass


def test_upsert_list_and_revise(eng, fresh_db):
    assert eng.blackhole_list_json() == "[]"
    assert eng.blackhole_upsert(H0, None, None) is None
    (r,) = rules(eng)
    assert list(r) == ["identity_hash", "added_at", "hits", "dizoziz_row_hash"]
    assert r["identity_hash"] == "AAECAwQFBgcICQoLDA0ODw==" and r["hits"] == 0
    assert r["added_at"].endswith("Z") and r["dizoziz_row_hash"] == rule_hash(r)
    # A revision replaces until and reason and keeps added_at and hits; the hash follows.
    eng.blackhole_record_hit(H0)
    eng.blackhole_upsert(identity_hash=H0, until_iso="2030-01-01T00:00:00+02:00", reason="spam")
    (r2,) = rules(eng)
    assert list(r2) == ["identity_hash", "until", "reason", "added_at", "hits", "dizoziz_row_hash"]
    assert (r2["until"], r2["reason"], r2["added_at"], r2["hits"]) == ("2029-12-31T22:00:00Z", "spam", r["added_at"], 1)
    assert r2["dizoziz_row_hash"] == rule_hash(r2)
    if fresh_db.kind == "sqlite":
        assert fresh_db.sql("SELECT until FROM blackhole_rules") == [("2029-12-31T22:00:00+00:00",)]
    # None and None make it permanent without a reason; the empty reason is a value.
    eng.blackhole_upsert(H0, None, None)
    (r3,) = rules(eng)
    assert "until" not in r3 and "reason" not in r3 and r3["added_at"] == r["added_at"] and r3["hits"] == 1
    eng.blackhole_upsert(Bytes16(H1), "2030-01-01 00:00:00z", "")
    listed = rules(eng)
    assert [x["identity_hash"] for x in listed] == [base64.b64encode(H0).decode(), base64.b64encode(H1).decode()]
    assert listed[1]["reason"] == "" and listed[1]["until"] == "2030-01-01T00:00:00Z"
    # Removal drops the rule; removing again, or an identity without a rule, is no error.
    for _ in range(2):
        assert eng.blackhole_remove(H1) is None
    assert [x["identity_hash"] for x in rules(eng)] == [base64.b64encode(H0).decode()]


def test_hits_leave_the_hash_alone(eng, fresh_db):
    eng.blackhole_upsert(H0, "2031-05-01T00:00:00.123456Z", "r")
    before = rules(eng)[0]
    eng.blackhole_record_hit(H0)
    eng.blackhole_record_hit(identity_hash=H0)
    after = rules(eng)[0]
    assert after["hits"] == 2 and {k: v for k, v in after.items() if k != "hits"} == {
        k: v for k, v in before.items() if k != "hits"}
    assert after["until"] == "2031-05-01T00:00:00.123456Z" and after["dizoziz_row_hash"] == rule_hash(after)
    assert eng.blackhole_record_hit(H1) is None
    assert len(rules(eng)) == 1


def test_prune(eng, fresh_db):
    assert eng.blackhole_prune_expired_iso("2030-01-01T00:00:00Z") == 0
    eng.blackhole_upsert(bytes([1] * 16), "2030-01-01T00:00:00Z", None)       # equal: stays
    eng.blackhole_upsert(bytes([2] * 16), "2029-12-31T23:59:59Z", None)       # one second before: goes
    eng.blackhole_upsert(bytes([3] * 16), None, "permanent")                  # never pruned
    eng.blackhole_upsert(bytes([4] * 16), "2030-01-01T00:00:00.5Z", None)     # fraction: survives the second
    # The same instant written with an offset prunes exactly what the UTC text prunes.
    assert eng.blackhole_prune_expired_iso("2030-01-01T02:00:00+02:00") == 1
    assert eng.blackhole_prune_expired_iso("2030-01-01 00:00:00z") == 0
    assert eng.blackhole_prune_expired_iso(now_iso="2030-01-01T00:00:01Z") == 2
    assert eng.blackhole_prune_expired_iso("9999-12-31T23:59:59.999999Z") == 0
    assert [r["reason"] for r in rules(eng)] == ["permanent"]


def test_the_last_representable_instant(eng, fresh_db):
    # Past 9999-12-31 the SQLite text order would break: refused on both backends.
    for text in ["9999-12-31T23:00:00-01:00", "9999-12-31T23:59:59.9999999-00:01"]:
        with pytest.raises(ValueError) as e:
            eng.blackhole_upsert(H0, text, None)
        assert str(e.value) == "until_iso parse: input is out of range"
        with pytest.raises(ValueError) as e:
            eng.blackhole_prune_expired_iso(text)
        assert str(e.value) == "now_iso parse: input is out of range"
    eng.blackhole_upsert(H0, "9999-12-31T23:59:59.9999999Z", None)
    assert rules(eng)[0]["until"] == "9999-12-31T23:59:59.999999Z"
    assert eng.blackhole_prune_expired_iso("9999-12-31T23:59:59.999999Z") == 0


TIME_ERRORS = [
    ("2030-01-01", "premature end of input"),
    ("2030-01-01T00:00:00", "premature end of input"),
    ("", "premature end of input"),
    ("2030-01-01T00:00:00+0200", "input contains invalid characters"),
    ("2030-02-30T00:00:00Z", "input is out of range"),
    ("2030-01-01T00:00:00+24:00", "input is out of range"),
    ("2030-01-01T00:00:00Z ", "trailing input"),
]


@pytest.mark.parametrize("text,reason", TIME_ERRORS, ids=[str(i) for i in range(len(TIME_ERRORS))])
def test_time_argument_errors(eng, fresh_db, text, reason):
    with pytest.raises(ValueError) as e:
        eng.blackhole_upsert(H0, text, None)
    assert str(e.value) == "until_iso parse: " + reason
    # The time is read before the store checks the identity's length.
    with pytest.raises(ValueError) as e:
        eng.blackhole_upsert(H0[:15], text, None)
    assert str(e.value) == "until_iso parse: " + reason
    with pytest.raises(ValueError) as e:
        eng.blackhole_prune_expired_iso(text)
    assert str(e.value) == "now_iso parse: " + reason
    assert rules(eng) == []


def test_identity_and_type_refusals(eng, fresh_db):
    eng.blackhole_upsert(H0, None, "keep")
    before = eng.blackhole_list_json()
    for bad in [b"", H0[:15], H0 + b"\x00"]:
        for call in [lambda h: eng.blackhole_upsert(h, None, None), eng.blackhole_remove, eng.blackhole_record_hit]:
            with pytest.raises(ValueError, match=INVALID):
                call(bad)
    with pytest.raises(ValueError, match=INVALID):
        eng.blackhole_upsert(H0, None, "a\0b")
    for bad in [bytearray(H0), memoryview(H0), "x" * 16, None]:
        for call in [lambda h: eng.blackhole_upsert(h, None, None), eng.blackhole_remove, eng.blackhole_record_hit]:
            with pytest.raises(TypeError):
                call(bad)
    for kwargs in [dict(until_iso=5, reason=None), dict(until_iso=None, reason=b"r")]:
        with pytest.raises(TypeError):
            eng.blackhole_upsert(H0, **kwargs)
    with pytest.raises(TypeError):
        eng.blackhole_upsert(H0, None)
    with pytest.raises(TypeError):
        eng.blackhole_prune_expired_iso(None)
    assert eng.blackhole_list_json() == before


def test_closed_engine(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    e.close()
    for call in [lambda: e.blackhole_list_json(), lambda: e.blackhole_record_hit(H0),
                 lambda: e.blackhole_upsert(H0, "bad", None), lambda: e.blackhole_prune_expired_iso("bad")]:
        with pytest.raises(q.EngineClosed):
            call()
    with pytest.raises(TypeError):
        e.blackhole_upsert(bytearray(H0), None, None)


def test_two_first_upserts_of_one_identity_both_succeed(eng, fresh_db):
    for i in range(15):
        h = bytes([i]) * 16
        barrier = threading.Barrier(2)
        failures = []

        def run(reason):
            barrier.wait()
            try:
                eng.blackhole_upsert(h, None, reason)
            except Exception as e:  # noqa: BLE001 - any failure is the fault under test
                failures.append(repr(e))

        threads = [threading.Thread(target=run, args=(r,)) for r in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
    listed = rules(eng)
    assert len(listed) == 15
    assert all(r["reason"] in ("a", "b") and r["dizoziz_row_hash"] == rule_hash(r) for r in listed)

"""The deferral-report store on both backends: write-once recording tied to a task and a thought,
lookup, resolution and the listing of active reports, with the same answers and errors on each."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"


def report(message_id="m1", **over):
    base = {"message_id": message_id, "task_id": "t1", "thought_id": "th1", "created_at": T0}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    db.task_and_thought()
    return db.engine


def record(e, **kw):
    return json.loads(e.deferral_record(json.dumps(report(**kw))))


def active(e, filt=None, limit=100):
    return [r["message_id"] for r in json.loads(e.deferral_list_active(json.dumps(filt or {}), limit))]


def test_record_once_and_read_back(e):
    text = e.deferral_record(json.dumps(report(package={"b": 1.5, "a": [1000, "x"]}, extra={"ignored": True},
                                               created_at="2026-01-02 05:04:05.123456789+02:00",
                                               resolution_notes=None)))
    # The package keeps its numbers' text; the answer's members are in bytewise order at every level.
    assert text == ('{"outcome":"stored","report":{"created_at":"2026-01-02T03:04:05.123456Z","message_id":"m1",'
                    '"package":{"a":[1000,"x"],"b":1.5},"task_id":"t1","thought_id":"th1"}}')
    raw = '{"message_id":"m2","task_id":"t1","thought_id":"th1","package":{"b":1.50,"a":1},"created_at":"%s"}' % T0
    assert '"package":{"a":1,"b":1.50}' in e.deferral_record(raw)
    assert e.deferral_get("m2") == ('{"message_id":"m2","task_id":"t1","thought_id":"th1","package":{"a":1,"b":1.50},'
                                    '"created_at":"2026-01-02T03:04:05Z"}')
    # A second writer of the id gets the first row, unchanged, whatever it sent.
    again = record(e, message_id="m2", task_id="no-such-task", package="other", created_at="2030-01-01T00:00:00Z")
    assert again["outcome"] == "already_claimed"
    assert again["report"]["package"] == {"a": 1, "b": 1.5} and again["report"]["task_id"] == "t1"
    assert e.deferral_get("missing") is None and e.deferral_get(" m2") is None
    positional = json.loads(e.deferral_record(json.dumps(["m3", "t1", "th1", None, "2026-1-2T3:4:5z"])))
    assert positional["report"] == {"created_at": T0, "message_id": "m3", "task_id": "t1", "thought_id": "th1"}


MALFORMED_REPORTS_ARE_VALUE_ERRORS_CASES = [
    ('{"message_id":"m","task_id":"t1","thought_id":"th1"}', "missing field `created_at` at line 1 column 52"),
    ('{"message_id":"m","task_id":"t1"}', "missing field `thought_id`"),
    ('["m","t1","th1"]', "invalid length 4, expected struct DeferralReport with 7 elements"),
    ('["m","t1","th1",null,"%s",null,null,1]' % T0, "trailing characters"),
    ('{"message_id":"m","message_id":"m"}', "duplicate field `message_id`"),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":"+10000-01-01T00:00:00Z"}',
     "input is out of range"),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":"-0001-12-31T23:59:59Z"}',
     "input is out of range"),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":"2026-01-02T03:04:05"}',
     "premature end of input"),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":12}',
     "invalid type: integer `12`, expected an RFC 3339 formatted date and time string"),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":"%s","package":%s1%s}' % (T0, "[" * 127, "]" * 127),
     "recursion limit exceeded"),
    ('{"message_id":"m","task_id":1}', "invalid type: integer `1`, expected a string"),
    ('"m"', 'invalid type: string "m", expected struct DeferralReport'),
    ('{"message_id":"m","task_id":"t1","thought_id":"th1","created_at":"%s"} x' % T0, "trailing characters"),
]


def test_malformed_reports_are_value_errors(e):
    for text, message in MALFORMED_REPORTS_ARE_VALUE_ERRORS_CASES:
        with pytest.raises(ValueError) as err:
            e.deferral_record(text)
        assert str(err.value).startswith("DeferralReport decode: " + message)
        assert active(e) == []


REFUSED_REPORTS_STORE_NOTHING_CASES = [
    ({"message_id": "", "task_id": ""}, q.Permanent, "invalid argument: message_id required"),
    ({"task_id": "", "thought_id": ""}, q.Permanent, "invalid argument: task_id required"),
    ({"thought_id": ""}, q.Permanent, "invalid argument: thought_id required"),
    ({"package": {"k": "a\u0000b"}}, q.Permanent, "invalid argument: deferral report contains U+0000"),
    ({"message_id": "m\u0000x"}, q.Permanent, "invalid argument: deferral report contains U+0000"),
    ({"task_id": "no-such-task"}, q.Conflict, None),
    ({"thought_id": "no-such-thought"}, q.Conflict, None),
]


def test_refused_reports_store_nothing(db, e):
    for over, exc, message in REFUSED_REPORTS_STORE_NOTHING_CASES:
        with pytest.raises(exc) as err:
            record(e, **over)
        if message:
            assert str(err.value) == message
        else:
            # A missing parent is found at the insert on SQLite, at the deferred check of the commit on PostgreSQL.
            step = "record_deferral insert: " if db.kind == "sqlite" else "record_deferral commit FK: "
            assert str(err.value).startswith("conflict: " + step)
        assert active(e) == [], over
    assert record(e)["outcome"] == "stored"


def test_resolution(db, e):
    record(e, message_id="m1")
    record(e, message_id="m2", resolution_notes="kept", created_at="2026-01-02T03:04:06Z")
    assert e.deferral_resolve("m1", "2026-01-03 10:00:00.5+02:00", "done") is True
    got = json.loads(e.deferral_get("m1"))
    assert (got["resolved_at"], got["resolution_notes"]) == ("2026-01-03T08:00:00.500Z", "done")
    if db.kind == "sqlite":
        assert db.sql("SELECT resolved_at FROM quarnvorn_deferral_reports WHERE message_id = 'm1'") == [
            ("2026-01-03T08:00:00.500000Z",)]
    # A second resolution overwrites the first; None clears the notes, "" keeps an empty text.
    assert e.deferral_resolve(message_id="m1", resolved_at="2026-01-04T00:00:00Z") is True
    got = json.loads(e.deferral_get("m1"))
    assert got["resolved_at"] == "2026-01-04T00:00:00Z" and "resolution_notes" not in got
    assert e.deferral_resolve("m1", "2026-01-04T00:00:00Z", "") is True
    assert json.loads(e.deferral_get("m1"))["resolution_notes"] == ""
    assert e.deferral_resolve("missing", "2026-01-04T00:00:00Z") is False
    assert e.deferral_resolve(" m1", "2026-01-04T00:00:00Z") is False
    assert active(e) == ["m2"]


REFUSED_RESOLUTIONS_CHANGE_NOTHING_CASES = [
    ("", "2026-01-02T03:04:05", ValueError, "resolved_at parse: premature end of input"),
    ("m1", "2026-01-02T03:04:05Z junk", ValueError, "resolved_at parse: trailing input"),
    ("m1", "2026-02-30T03:04:05Z", ValueError, "resolved_at parse: input is out of range"),
    ("m1", "2026/01/02T03:04:05Z", ValueError, "resolved_at parse: input contains invalid characters"),
    ("m1", "9999-12-31T23:59:59-01:00", ValueError, "resolved_at parse: input is out of range"),
    ("", T0, q.Permanent, "invalid argument: message_id required"),
    ("m1", T0, q.Permanent, None),
]


def test_refused_resolutions_change_nothing(e):
    for message_id, resolved_at, exc, message in REFUSED_RESOLUTIONS_CHANGE_NOTHING_CASES:
        record(e)
        with pytest.raises(exc) as err:
            e.deferral_resolve(message_id, resolved_at, "a\u0000b" if message is None else None)
        assert str(err.value) == (message or "invalid argument: resolution_notes contains U+0000")
        assert "resolved_at" not in json.loads(e.deferral_get("m1"))


def test_active_listing(db, e):
    db.task_and_thought("t2", "th2")
    for mid, created, task, thought in [("a", "2026-01-02T03:04:05Z", "t1", "th1"),
                                        ("b", "2026-01-02T03:04:06Z", "t1", "th2"),
                                        ("c", "2026-01-02T03:04:06Z", "t2", "th2"),
                                        ("d", "2026-01-02T03:04:07+00:00", "t2", "th1"),
                                        ("e", "2026-01-02T03:04:08Z", "t1", "th1")]:
        record(e, message_id=mid, created_at=created, task_id=task, thought_id=thought)
    e.deferral_resolve("e", T0)
    cases = [
        ({}, 100, ["d", "c", "b", "a"]),
        ({}, 1, ["d"]),
        ([], 2, ["d", "c"]),
        ({"task_id": "t1"}, 100, ["b", "a"]),
        ({"thought_id": "th2", "task_id": None}, 100, ["c", "b"]),
        (["t2", "th1"], 100, ["d"]),
        ({"created_after": "2026-01-02T03:04:06Z"}, 100, ["d", "c", "b"]),
        ({"created_before": "2026-01-02 05:04:06+02:00"}, 100, ["c", "b", "a"]),
        ({"created_after": "2026-01-02T03:04:06Z", "created_before": "2026-01-02T03:04:06Z"}, 100, ["c", "b"]),
        ({"created_after": "2026-01-02T03:04:07Z", "created_before": "2026-01-02T03:04:06Z"}, 100, []),
        ({"task_id": ""}, 100, []),
        ({"unknown": {"deep": [1]}}, 10000, ["d", "c", "b", "a"]),
    ]
    for filt, limit, want in cases:
        assert active(e, filt, limit) == want, filt
    assert json.loads(e.deferral_list_active("{}", 1))[0] == {
        "message_id": "d", "task_id": "t2", "thought_id": "th1", "created_at": "2026-01-02T03:04:07Z"}


REFUSED_LISTINGS_CASES = [
    ("{}", 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ("{}", 2 ** 63, OverflowError, None),
    ('[null,null,null,null,null]', 10, ValueError, "DeferralFilter decode: trailing characters"),
    ('{"task_id":"a","task_id":"b"}', 0, ValueError, "DeferralFilter decode: duplicate field `task_id`"),
    ('{"created_after":"+10000-01-01T00:00:00Z"}', 10, ValueError, "DeferralFilter decode: input is out of range"),
    ('null', 10, ValueError, "DeferralFilter decode: invalid type: null, expected struct DeferralFilter"),
    ('', 10, ValueError, "DeferralFilter decode: EOF while parsing a value"),
    ('{"task_id":"a\\u0000"}', 10, q.Permanent, "invalid argument: deferral filter contains U+0000"),
]


def test_refused_listings(e):
    for filter_json, limit, exc, message in REFUSED_LISTINGS_CASES:
        with pytest.raises(exc) as err:
            e.deferral_list_active(filter_json, limit)
        if message:
            assert str(err.value).startswith(message)


def test_fresh_database_keys_survive_the_thought_table_rebuild(db, e):
    # A fresh database creates the deferral and feedback tables before the thought table is rebuilt
    # (on SQLite, by a copy under a new name): their keys must still name the rebuilt table.
    if db.kind == "sqlite":
        for table in ("quarnvorn_deferral_reports", "quarnvorn_feedback_mappings"):
            targets = {r[0] for r in db.sql(f"SELECT \"table\" FROM pragma_foreign_key_list('{table}')")}
            assert "quarnvorn_thoughts" in targets, table
        assert db.sql("SELECT name FROM sqlite_master WHERE sql LIKE '%quarnvorn_thoughts_new%'") == []
    else:
        rows = db.sql("SELECT conrelid::regclass::text, confrelid::regclass::text FROM pg_constraint "
                      "WHERE contype = 'f' AND confrelid = 'quarnvorn.thoughts'::regclass ORDER BY 1")
        assert {r[0] for r in rows} >= {"quarnvorn.deferral_reports", "quarnvorn.feedback_mappings"}
    assert record(e)["outcome"] == "stored"
    with pytest.raises(q.Conflict):
        e.task_delete("t1")
    assert json.loads(e.deferral_get("m1"))["thought_id"] == "th1"


# The listing is prepared afresh for every call: one that ran before its table was renamed under
# the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_listing_failure_names_its_step(db, step, warm):
    e = db.engine
    if warm:
        e.deferral_list_active("{}", 10)
    break_for(db, db.table("deferral_reports"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.deferral_list_active("{}", 10)
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_active_deferrals', step)}: "), str(err.value)

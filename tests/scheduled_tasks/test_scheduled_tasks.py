"""The scheduled tasks on both backends: the record's reader, the upsert with its checks and
foreign key, the due listing, and the bookkeeping after a firing."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"


def task(task_id="st1", **over):
    base = {"id": task_id, "name": "n", "goal_description": "g", "trigger_prompt": "p",
            "origin_thought_id": "th1", "created_at": T0}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    engine = db.engine()
    engine.task_upsert(json.dumps({"task_id": "t1", "channel_id": "c", "description": "d", "status": "pending",
                                   "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
    engine.thought_upsert(json.dumps({"thought_id": "th1", "source_task_id": "t1", "status": "pending",
                                      "created_at": T0, "updated_at": T0, "content": "c",
                                      "agent_occurrence_id": "occ"}))
    return engine


def put(e, **kw):
    assert e.scheduled_task_upsert(json.dumps(task(**kw))) is None


def due(e, occ="default", now="2030-01-01T00:00:00Z", limit=100):
    return json.loads(e.scheduled_task_list_due(occ, now, limit))


def test_upsert_defaults_and_overwrite_keep_created_at(e, db):
    put(e, next_trigger_at="2026-01-02T12:00:00+02:00", deferral_history={"b": 1, "a": 1.50},
        schedule_cron="*/5 * * * *", defer_until="2026-01-02T10:00:00.1234567Z")
    (t,) = due(e)
    assert t == {"id": "st1", "name": "n", "goal_description": "g", "status": "pending",
                 "defer_until": "2026-01-02T10:00:00.123456Z", "schedule_cron": "*/5 * * * *",
                 "trigger_prompt": "p", "origin_thought_id": "th1", "created_at": T0,
                 "next_trigger_at": "2026-01-02T10:00:00Z", "deferral_count": 0,
                 "deferral_history": {"a": 1.5, "b": 1}, "agent_occurrence_id": "default"}
    stored = db.sql(f"SELECT status, next_trigger_at FROM {db.table('scheduled_tasks')}")
    assert stored[0][0] == "PENDING"
    if db.kind == "sqlite":
        assert stored[0][1] == "2026-01-02T10:00:00.000000Z"
    # A second write replaces everything but id and created_at, absent fields included.
    put(e, created_at="2027-01-01T00:00:00Z", name="m", status="active", next_trigger_at="2026-02-01T00:00:00Z")
    (t,) = due(e)
    assert (t["created_at"], t["name"], t["status"]) == (T0, "m", "active")
    assert "deferral_history" not in t and "schedule_cron" not in t and "defer_until" not in t
    # Numbers keep their text through storage on both backends.
    e.scheduled_task_upsert(json.dumps(task(next_trigger_at=T0)).replace('"created_at"', '"deferral_history": {"b": 1, "a": 1.50}, "created_at"'))
    assert '"deferral_history":{"a":1.50,"b":1}' in e.scheduled_task_list_due("default", "2030-01-01T00:00:00Z", 5)


def test_due_listing_filters_orders_and_limits(e):
    for tid, at, status in [("b", "2026-01-01T00:00:02Z", "pending"), ("a", "2026-01-01T00:00:02Z", "active"),
                            ("c", "2026-01-01T00:00:01Z", "pending"), ("d", "2026-01-01T00:00:03Z", "pending"),
                            ("done", "2026-01-01T00:00:00Z", "complete"), ("bad", "2026-01-01T00:00:00Z", "failed")]:
        put(e, task_id=tid, next_trigger_at=at, status=status, agent_occurrence_id="occ")
    put(e, task_id="never", agent_occurrence_id="occ")
    put(e, task_id="elsewhere", next_trigger_at="2026-01-01T00:00:00Z", agent_occurrence_id="other")
    ids = [t["id"] for t in due(e, "occ", "2026-01-01T00:00:02Z")]
    assert ids == ["c", "a", "b"]  # inclusive bound; equal times by id
    assert [t["id"] for t in due(e, "occ", "2026-01-01T02:00:02+02:00", 2)] == ["c", "a"]
    assert due(e, "occ", "2025-12-31T23:59:59Z") == []
    assert due(e, "nobody") == []


def test_update_after_trigger(e, db):
    put(e, next_trigger_at="2026-01-01T00:00:00Z", deferral_history=[1], status="active")
    assert e.scheduled_task_update_after_trigger("st1", "2026-01-01T00:00:00.1234567+01:00",
                                                 "2026-01-02T00:00:00Z", 2) is True
    (t,) = due(e)
    assert t["last_triggered_at"] == "2025-12-31T23:00:00.123456Z"
    assert (t["deferral_count"], t["deferral_history"], t["status"]) == (2, [1], "active")
    assert e.scheduled_task_update_after_trigger("st1", T0, "2026-01-03T00:00:00Z", 3, "null", "Pending") is True
    (t,) = due(e)
    assert t["status"] == "pending" and t["deferral_history"] is None and "deferral_history" in t
    # No next trigger takes the task out of the ticks; so does a final status.
    assert e.scheduled_task_update_after_trigger("st1", T0, None, 3) is True
    assert due(e) == []
    e.scheduled_task_update_after_trigger("st1", T0, "2026-01-03T00:00:00Z", 0, new_status="COMPLETE")
    assert due(e) == []
    e.scheduled_task_update_after_trigger("st1", T0, "2026-01-03T00:00:00Z", 0, new_status="pending")
    assert len(due(e)) == 1
    assert e.scheduled_task_update_after_trigger("nope", T0, None, 0) is False


@pytest.mark.parametrize("over,message", [
    ({"id": ""}, "invalid argument: id required"),
    ({"name": "", "deferral_count": -1}, "invalid argument: name required"),
    ({"goal_description": ""}, "invalid argument: goal_description required"),
    ({"trigger_prompt": ""}, "invalid argument: trigger_prompt required"),
    ({"origin_thought_id": ""}, "invalid argument: origin_thought_id required"),
    ({"agent_occurrence_id": ""}, "invalid argument: agent_occurrence_id required"),
    ({"deferral_count": -1}, "invalid argument: deferral_count must be >= 0"),
    ({"name": "a\0b"}, "invalid argument: scheduled task contains U+0000"),
    ({"id": "x" * 3000}, "invalid argument: id is longer than 512 bytes (got 3000)"),
    ({"origin_thought_id": "t" * 513}, "invalid argument: origin_thought_id is longer than 512 bytes (got 513)"),
    ({"agent_occurrence_id": "o" * 513}, "invalid argument: agent_occurrence_id is longer than 512 bytes (got 513)"),
])
def test_upsert_refusals(e, db, over, message):
    with pytest.raises(q.Permanent) as err:
        e.scheduled_task_upsert(json.dumps(task(**over)))
    assert str(err.value) == message
    assert db.sql(f"SELECT count(*) FROM {db.table('scheduled_tasks')}") == [("0",)]


def test_a_missing_origin_thought_is_a_conflict(e, db):
    with pytest.raises(q.Conflict):
        put(e, origin_thought_id="nope")
    assert db.sql(f"SELECT count(*) FROM {db.table('scheduled_tasks')}") == [("0",)]


@pytest.mark.parametrize("text,reason", [
    ('{"id": "x"}', "missing field `name`"),
    (json.dumps(task(status="PENDING")), "unknown variant `PENDING`"),
    (json.dumps(task(agent_occurrence_id=None)), "invalid type: null, expected a string"),
    (json.dumps(task(deferral_count=2.0)), "expected i32"),
    (json.dumps(task(deferral_count=2147483648)), "expected i32"),
    (json.dumps(["i", "n", "g", "pending", None, None, "p", "th1"]), "invalid length 8"),
    (json.dumps(["i", "n", "g", "pending"]), "invalid length 6"),
    (json.dumps(task(created_at="9999-12-31T23:59:59-01:00")), "input is out of range"),
    ('{"id": "a", "id": "b"}', "duplicate field `id`"),
    # The status's object form holds exactly one of the four words with null.
    (json.dumps(task(status={"Active": None})), "unknown variant `Active`, expected one of `pending`, `active`, "
     "`complete`, `failed`"),
    (json.dumps(task(status={"active": None, "failed": None})), "expected `}`"),
    (json.dumps(task(status={"active": 1})), "invalid type: integer `1`, expected unit"),
    (json.dumps(task(status={})), "invalid length 0"),
    (json.dumps(task(status=None)), "ScheduledTask decode: expected value at line 1"),
    (json.dumps(task(status=1)), "ScheduledTask decode: expected value at line 1"),
    (json.dumps(task(status=True)), "ScheduledTask decode: expected value at line 1"),
    (json.dumps(task(status=["active"])), "ScheduledTask decode: expected value at line 1"),
])
def test_reader_refusals(e, text, reason):
    with pytest.raises(ValueError) as err:
        e.scheduled_task_upsert(text)
    assert str(err.value).startswith("ScheduledTask decode: ") and reason in str(err.value)


def test_status_in_its_one_member_object_form(e):
    put(e, task_id="a", status={"active": None}, next_trigger_at=T0)
    put(e, task_id="f", status={"failed": None}, next_trigger_at=T0)
    assert [(t["id"], t["status"]) for t in due(e)] == [("a", "active")]


@pytest.mark.parametrize("history,written", [
    ("[1E2, 2.50]", "[1e+2,2.50]"),
    ('{"d": 1E-2, "e": -1.5E+3, "f": 1e5}', '{"d":1e-2,"e":-1.5e+3,"f":1e+5}'),
    ("7", "7"),
])
def test_deferral_history_exponents_are_written_with_a_sign(e, db, history, written):
    text = json.dumps(task(next_trigger_at=T0, deferral_history=0)).replace('"deferral_history": 0', f'"deferral_history": {history}')
    e.scheduled_task_upsert(text)
    stored = f"SELECT deferral_history FROM {db.table('scheduled_tasks')}"
    assert db.sql(stored) == [(written,)]
    assert f'"deferral_history":{written},' in e.scheduled_task_list_due("default", "2030-01-01T00:00:00Z", 5)
    assert e.scheduled_task_update_after_trigger("st1", T0, T0, 1, history) is True
    assert db.sql(stored) == [(written,)]
    # A history stored as read, before the writer signed exponents, is listed the same.
    db.sql(f"UPDATE {db.table('scheduled_tasks')} SET deferral_history = $1", history)
    assert f'"deferral_history":{written},' in e.scheduled_task_list_due("default", "2030-01-01T00:00:00Z", 5)


def test_positional_form_and_unknown_keys(e):
    assert e.scheduled_task_upsert(json.dumps(["i", "n", "g", "pending", None, None, "p", "th1", T0])) is None
    put(e, task_id="j", priority=3)
    assert e.scheduled_task_update_after_trigger("j", T0, T0, 0) is True
    assert [t["id"] for t in due(e)] == ["j"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda e: e.scheduled_task_list_due("", T0, 5), q.Permanent, "invalid argument: agent_occurrence_id required"),
    (lambda e: e.scheduled_task_list_due("o", T0, 0), q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    (lambda e: e.scheduled_task_list_due("o", T0, 10001), q.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    (lambda e: e.scheduled_task_list_due("", "2026-01-01", 5), ValueError, "now_iso parse: "),
    (lambda e: e.scheduled_task_update_after_trigger("", "bad", None, 0), ValueError, "last_triggered_at_iso parse: "),
    (lambda e: e.scheduled_task_update_after_trigger("x", T0, "9999-12-31T23:59:59-01:00", 0), ValueError,
     "next_trigger_at_iso parse: input is out of range"),
    (lambda e: e.scheduled_task_update_after_trigger("x", T0, None, 0, "{"), ValueError,
     "deferral_history_json decode: "),
    (lambda e: e.scheduled_task_update_after_trigger("x", T0, None, 0, None, " pending"), ValueError,
     "unknown ScheduledTaskStatus:  pending"),
    (lambda e: e.scheduled_task_update_after_trigger("", T0, None, 0), q.Permanent, "invalid argument: task_id required"),
    (lambda e: e.scheduled_task_update_after_trigger("x", T0, None, -1), q.Permanent,
     "invalid argument: deferral_count must be >= 0"),
    (lambda e: e.scheduled_task_update_after_trigger("x", T0, None, 2**31), OverflowError, ""),
])
def test_argument_refusals(e, call, exc, message):
    with pytest.raises(exc) as err:
        call(e)
    assert str(err.value).startswith(message)


def test_an_unreadable_due_row_fails_the_listing(e, db):
    put(e, next_trigger_at=T0)
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('scheduled_tasks')} SET created_at = 'soon'")
        with pytest.raises(q.Transient, match="^backend: datetime parse: "):
            due(e)
    else:
        db.sql(f"ALTER TABLE {db.table('scheduled_tasks')} ALTER COLUMN name DROP NOT NULL")
        db.sql(f"UPDATE {db.table('scheduled_tasks')} SET name = NULL")
        with pytest.raises(q.Transient, match="^backend: decode name: "):
            due(e)


# The listing is prepared afresh for every call: one that ran before its table was renamed under
# the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_due_listing_failure_names_its_step(db, e, step, warm):
    if warm:
        e.scheduled_task_list_due("occ", "2030-01-01T00:00:00Z", 5)
    break_for(db, db.table("scheduled_tasks"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.scheduled_task_list_due("occ", "2030-01-01T00:00:00Z", 5)
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_due_scheduled_tasks', step)}: "), \
        str(err.value)

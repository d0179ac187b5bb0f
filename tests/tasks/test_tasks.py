"""The task store on both backends: upsert with the correlation rule, the shared claim, status
updates, lookup, deletion and the keyset listing, with the same answers and errors on each."""
import json
import multiprocessing
import threading

import pytest
import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"


def task(task_id="t1", **over):
    base = {"task_id": task_id, "channel_id": "ch", "description": "do it", "status": "pending",
            "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}
    base.update(over)
    return base


def upsert(e, **kw):
    return json.loads(e.task_upsert(json.dumps(task(**kw))))


def claim(e, **kw):
    return json.loads(e.task_try_claim_shared(json.dumps(task(**kw))))


# ---- upsert ------------------------------------------------------------------------------------

def test_upsert_stores_and_answers_the_row_as_written(db):
    e = db.engine()
    text = e.task_upsert(json.dumps(task(created_at="2026-01-02T03:04:05.123456789Z",
                                         context={"b": 1, "a": [1.50, "x"]}, priority=-1,
                                         signed_at="2026-01-02 05:04:05.5+02:00")))
    assert text.startswith('{"outcome":"stored","task":{"task_id":"t1","channel_id":"ch"')
    out = json.loads(text)["task"]
    assert out["created_at"] == "2026-01-02T03:04:05.123456Z"
    assert out["signed_at"] == "2026-01-02T03:04:05.500Z"
    assert out["priority"] == -1 and out["retry_count"] == 0 and out["updated_info_available"] is False
    assert '"context":{"a":[1.5' in text  # members in bytewise order
    for absent in ("parent_task_id", "outcome", "signed_by", "signature", "updated_info_content", "images"):
        assert absent not in out
    assert json.loads(e.task_get("t1")) == out
    assert list(json.loads(e.task_get("t1")).keys())[:4] == ["task_id", "channel_id", "description", "status"]


def test_upsert_overwrites_every_column_created_at_included(db):
    e = db.engine()
    upsert(e, context={"k": 1}, outcome={"o": 1})
    again = upsert(e, description="new", status="active", created_at="2027-01-01T00:00:00Z", retry_count=3)
    assert again["outcome"] == "stored"
    t = again["task"]
    assert (t["description"], t["status"], t["created_at"], t["retry_count"]) == \
        ("new", "active", "2027-01-01T00:00:00Z", 3)
    assert "context" not in t and "outcome" not in t


def test_correlation_id_collision_answers_the_holder(db):
    e = db.engine()
    upsert(e, task_id="a", context={"correlation_id": "c1"})
    second = upsert(e, task_id="b", context={"correlation_id": "c1", "x": 1})
    assert second["outcome"] == "already_exists" and second["task"]["task_id"] == "a"
    assert e.task_get("b") is None
    # Another occurrence may hold the same id; the holder may be rewritten with it.
    assert upsert(e, task_id="c", agent_occurrence_id="other", context={"correlation_id": "c1"})["outcome"] == "stored"
    assert upsert(e, task_id="a", description="again", context={"correlation_id": "c1"})["outcome"] == "stored"
    # A stored task that would take a held id is left as it was.
    upsert(e, task_id="d", context={"correlation_id": "c2"})
    moved = upsert(e, task_id="d", description="changed", context={"correlation_id": "c1"})
    assert moved["outcome"] == "already_exists" and moved["task"]["task_id"] == "a"
    assert json.loads(e.task_get("d"))["description"] == "do it"


@pytest.mark.parametrize("context", [None, [1], "s", {}, {"correlation_id": None}])
def test_contexts_without_a_correlation_value_never_collide(db, context):
    e = db.engine()
    extra = {} if context is None else {"context": context}
    assert upsert(e, task_id="a", **extra)["outcome"] == "stored"
    assert upsert(e, task_id="b", **extra)["outcome"] == "stored"


@pytest.mark.parametrize("value", ["", 7, True, ["x"], {"k": 1}])
def test_collision_on_a_value_that_is_no_correlation_id_is_a_conflict(db, value):
    e = db.engine()
    upsert(e, task_id="a", context={"correlation_id": value})
    with pytest.raises(q.Conflict) as err:
        upsert(e, task_id="b", context={"correlation_id": value})
    assert str(err.value).startswith(
        "conflict: upsert_task: tasks_correlation_id_unique fired with no correlation_id: ")
    assert e.task_get("b") is None


@pytest.mark.parametrize("first,second", [(42, "42"), ("42", 42), (True, "true"), (["a"], '["a"]'), (1, True)])
def test_correlation_values_of_different_json_types_never_collide(db, first, second):
    e = db.engine()
    upsert(e, task_id="a", context={"correlation_id": first})
    assert upsert(e, task_id="b", context={"correlation_id": second})["outcome"] == "stored"


def test_upsert_with_an_unknown_parent_is_a_conflict(db):
    e = db.engine()
    with pytest.raises(q.Conflict):
        upsert(e, parent_task_id="nope")
    assert e.task_get("t1") is None


@pytest.mark.parametrize("over,message", [
    ({"task_id": "", "channel_id": ""}, "invalid argument: task_id required"),
    ({"channel_id": ""}, "invalid argument: channel_id required"),
    ({"description": ""}, "invalid argument: description required"),
    ({"agent_occurrence_id": ""}, "invalid argument: agent_occurrence_id required"),
    ({"retry_count": -1}, "invalid argument: retry_count must be >= 0, got -1"),
    ({"task_id": "k\u0000x"}, "invalid argument: task contains U+0000"),
    ({"context": {"a": "\u0000"}}, "invalid argument: task contains U+0000"),
    # Key texts over 512 bytes would pass SQLite and break PostgreSQL's index on write.
    ({"task_id": "t" * 3000}, "invalid argument: task_id is longer than 512 bytes (got 3000)"),
    ({"task_id": "\u00e9" * 257}, "invalid argument: task_id is longer than 512 bytes (got 514)"),
    ({"channel_id": "c" * 513}, "invalid argument: channel_id is longer than 512 bytes (got 513)"),
    ({"agent_occurrence_id": "o" * 3000}, "invalid argument: agent_occurrence_id is longer than 512 bytes (got 3000)"),
    ({"parent_task_id": "p" * 3000}, "invalid argument: parent_task_id is longer than 512 bytes (got 3000)"),
    # The context's correlation value is indexed whatever its type: other values by their JSON text.
    ({"context": {"correlation_id": "c" * 3000}}, "invalid argument: correlation_id is longer than 512 bytes (got 3000)"),
    ({"context": {"correlation_id": {"k": "v" * 600}}},
     "invalid argument: correlation_id is longer than 512 bytes (got 608)"),
])
@pytest.mark.parametrize("method", ["task_upsert", "task_try_claim_shared"])
def test_invalid_tasks_are_refused_before_storage(db, over, message, method):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        getattr(e, method)(json.dumps(task(**over)))
    assert str(err.value) == message
    assert json.loads(e.task_list("{}", None, 10))["items"] == []


def test_blank_ids_pass_validation(db):
    e = db.engine()
    assert upsert(e, task_id=" ")["task"]["task_id"] == " "


def test_key_texts_of_the_full_length_are_stored(db):
    e = db.engine()
    longest = "\u00e9" * 255 + "xy"  # 512 bytes of UTF-8
    assert upsert(e, task_id=longest, channel_id=longest, agent_occurrence_id=longest,
                  context={"correlation_id": longest})["outcome"] == "stored"
    assert json.loads(e.task_get(longest))["agent_occurrence_id"] == longest
    # A lookup of a longer text finds nothing, alike on both backends.
    assert e.task_get("t" * 3000) is None


@pytest.mark.parametrize("text,start", [
    ("", "Task decode: EOF while parsing a value at line 1 column 0"),
    ('{"task_id": "x"}', "Task decode: missing field `channel_id`"),
    (json.dumps(task()) + " x", "Task decode: trailing characters"),
    (json.dumps(task(status="Pending")), "Task decode: unknown variant `Pending`, expected one of `pending`"),
    (json.dumps(task(created_at="2026-01-02")), "Task decode: premature end of input"),
    ('["t1", "ch"]', "Task decode: invalid length 2, expected struct Task with 18 elements"),
    ('{"task_id": "a", "task_id": "b"}', "Task decode: duplicate field `task_id`"),
])
@pytest.mark.parametrize("method", ["task_upsert", "task_try_claim_shared"])
def test_undecodable_task_text_is_a_value_error(db, text, start, method):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        getattr(e, method)(text)
    assert str(err.value).startswith(start), str(err.value)


def test_task_forms_accepted(db):
    e = db.engine()
    assert json.loads(e.task_upsert(json.dumps(task()) + " \t\r\n"))["outcome"] == "stored"
    arr = ["t2", "ch", "d", "failed", 3, "2026-01-02 03:04:05z", "2026-01-02t03:04:05+00:00", None, None, None, 0,
           None, None, None, True, None, "occ", None]
    out = json.loads(e.task_upsert(json.dumps(arr)))["task"]
    assert (out["status"], out["priority"], out["updated_info_available"]) == ("failed", 3, True)


@pytest.mark.parametrize("arg", [b"{}", {}, None, 1])
def test_task_json_must_be_a_str_even_on_a_closed_engine(db, arg):
    e = db.engine()
    e.close()
    with pytest.raises(TypeError):
        e.task_upsert(arg)
    with pytest.raises(q.EngineClosed):
        e.task_upsert(json.dumps(task()))


# ---- shared claim -------------------------------------------------------------------------------

def test_claim_is_write_once_and_answers_members_in_bytewise_order(db):
    e = db.engine()
    text = e.task_try_claim_shared(json.dumps(task(context={"z": 1, "a": 2})))
    assert text.startswith('{"outcome":"stored","task":{"agent_occurrence_id":"occ","channel_id":"ch",'
                           '"context":{"a":2,"z":1},"created_at":')
    assert text.endswith('"status":"pending","task_id":"t1","updated_at":"2026-01-02T03:04:05Z",'
                         '"updated_info_available":false}}')
    second = claim(e, description="other", status="active", context={"x": 1})
    assert second["outcome"] == "already_claimed"
    assert second["task"]["description"] == "do it" and second["task"]["context"] == {"a": 2, "z": 1}
    assert json.loads(e.task_get("t1"))["description"] == "do it"


@pytest.mark.parametrize("given,shown", [
    ("2026-01-02T12:00:00.123456789Z", "2026-01-02T12:00:00.123456Z"),
    ("2026-01-02T12:00:00.123000789Z", "2026-01-02T12:00:00.123Z"),
    ("2026-01-02T12:00:00.5Z", "2026-01-02T12:00:00.500Z"),
    ("2026-01-02T14:00:00+02:00", "2026-01-02T12:00:00Z"),
])
def test_claim_times_come_back_cut_to_microseconds(db, given, shown):
    e = db.engine()
    assert claim(e, created_at=given)["task"]["created_at"] == shown


def test_claim_refuses_invalid_payload_even_for_a_stored_id(db):
    e = db.engine()
    claim(e)
    with pytest.raises(q.Permanent):
        claim(e, channel_id="")


def test_claim_with_an_unknown_parent_is_a_conflict(db):
    e = db.engine()
    with pytest.raises(q.Conflict):
        claim(e, parent_task_id="nope")
    assert e.task_get("t1") is None


def test_claim_on_a_held_correlation_id_is_a_conflict(db):
    e = db.engine()
    upsert(e, task_id="a", context={"correlation_id": "c"})
    with pytest.raises(q.Conflict) as err:
        claim(e, task_id="b", context={"correlation_id": "c"})
    assert "try_claim_shared_task insert" in str(err.value)
    # A stored id answers already_claimed whatever its payload would collide with.
    assert claim(e, task_id="a", context={"correlation_id": "zzz"})["outcome"] == "already_claimed"
    upsert(e, task_id="x", context={"correlation_id": "c9"})
    assert claim(e, task_id="a", context={"correlation_id": "c9"})["outcome"] == "already_claimed"


def test_sixteen_threads_claiming_one_id_get_exactly_one_stored(db):
    e = db.engine()
    e.task_get("warm")  # migrations done before the race
    outcomes, errors = [], []
    barrier = threading.Barrier(16)

    def run(i):
        try:
            barrier.wait()
            outcomes.append(claim(e, task_id="race", description=f"d{i}")["outcome"])
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(outcomes) == ["already_claimed"] * 15 + ["stored"]


def _claim_in_process(dsn, desc, out):
    import quarn_dizoziz as qq

    e = qq.Engine(dsn, "k")
    out.put(json.loads(e.task_try_claim_shared(json.dumps(task(task_id="race", description=desc))))["outcome"])


def test_two_processes_claiming_one_id_get_exactly_one_stored(db):
    e = db.engine()
    e.task_get("warm")
    q.reset_engine()
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=_claim_in_process, args=(db.dsn, f"p{i}", out)) for i in range(2)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(120)
    assert sorted(out.get(timeout=5) for _ in procs) == ["already_claimed", "stored"]


# ---- status update ------------------------------------------------------------------------------

def test_update_status(db):
    e = db.engine()
    assert e.task_update_status("missing", "active", None) is False
    upsert(e, outcome={"old": 1, "keep": 2})
    assert e.task_update_status("t1", "pending", None) is True
    t = json.loads(e.task_get("t1"))
    assert t["updated_at"] > T0 and t["outcome"] == {"keep": 2, "old": 1} and t["created_at"] == T0
    assert e.task_update_status(task_id="t1", new_status="completed", outcome_json='{"new": 1}') is True
    t = json.loads(e.task_get("t1"))
    assert t["status"] == "completed" and t["outcome"] == {"new": 1}
    assert e.task_update_status("t1", "pending", "null") is True
    assert '"outcome":null' in e.task_get("t1")


@pytest.mark.parametrize("args,exc,message", [
    (("", "Active", None), ValueError, "unknown TaskStatus: Active"),
    (("t1", " active", None), ValueError, "unknown TaskStatus:  active"),
    (("t1", "canceled", None), ValueError, "unknown TaskStatus: canceled"),
    (("", "active", ""), ValueError, "outcome_json decode: EOF while parsing a value at line 1 column 0"),
    (("", "active", None), q.Permanent, "invalid argument: task_id required"),
    (("t\u0000", "active", None), q.Permanent, "invalid argument: task_id contains U+0000"),
    (("t1", "active", '"\\u0000"'), q.Permanent, "invalid argument: outcome contains U+0000"),
])
def test_update_status_refusals_in_order(db, args, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.task_update_status(*args)
    assert str(err.value) == message


def test_update_status_arguments_are_required(db):
    e = db.engine()
    with pytest.raises(TypeError):
        e.task_update_status("t1", "active")


# ---- get and delete -----------------------------------------------------------------------------

def test_get_and_delete(db):
    e = db.engine()
    assert e.task_get("nope") is None and e.task_delete("nope") is False
    upsert(e)
    assert e.task_delete(task_id="t1") is True
    assert e.task_delete("t1") is False and e.task_get("t1") is None
    for method in (e.task_get, e.task_delete):
        with pytest.raises(q.Permanent) as err:
            method("")
        assert str(err.value) == "invalid argument: task_id required"


def test_delete_of_a_parent_task_is_a_conflict(db):
    e = db.engine()
    upsert(e, task_id="p")
    upsert(e, task_id="c", parent_task_id="p")
    with pytest.raises(q.Conflict):
        e.task_delete("p")
    assert e.task_get("p") is not None and e.task_get("c") is not None
    assert e.task_delete("c") and e.task_delete("p")


def test_delete_takes_the_tasks_thoughts_along(db):
    e = db.engine()
    upsert(e)
    db.sql(f"INSERT INTO {db.table('thoughts')} (thought_id, source_task_id, status, created_at, updated_at, content)"
           f" VALUES ('th1', 't1', 'pending', '{T0}', '{T0}', 'x')")
    assert e.task_delete("t1") is True
    assert db.sql(f"SELECT count(*) FROM {db.table('thoughts')}") == [("0",)]


def test_delete_refused_while_another_table_names_the_task(db):
    e = db.engine()
    upsert(e)
    db.stand_in_referrer("stand_in_reports", "tasks", "task_id", "t1")
    with pytest.raises(q.Conflict) as err:
        e.task_delete("t1")
    assert str(err.value).startswith("conflict: delete_task")
    assert e.task_get("t1") is not None


# ---- listing ------------------------------------------------------------------------------------

def listing(e, f="{}", cursor=None, limit=10):
    return json.loads(e.task_list(f, cursor, limit))


def ids(page):
    return [t["task_id"] for t in page["items"]]


def test_empty_listing_has_no_cursor(db):
    e = db.engine()
    assert e.task_list("{}", None, 10) == '{"items":[]}'


def test_listing_pages_by_updated_at_then_id(db):
    e = db.engine()
    for i, tid in enumerate(["a", "b", "c"]):
        upsert(e, task_id=tid, updated_at=f"2026-01-0{i + 1}T00:00:00Z")
    upsert(e, task_id="B", updated_at="2026-01-03T00:00:00Z")  # ties with c; "B" < "c" bytewise
    first = listing(e, limit=2)
    assert ids(first) == ["c", "B"]
    assert first["next_cursor"] == {"version": "v1", "last_ts": "2026-01-03T00:00:00Z", "last_id": "B"}
    second = listing(e, cursor=json.dumps(first["next_cursor"]), limit=2)
    assert ids(second) == ["b", "a"] and "next_cursor" in second
    third = listing(e, cursor=json.dumps(second["next_cursor"]), limit=2)
    assert third == {"items": []}


def test_listing_filters_and_bounds(db):
    e = db.engine()
    upsert(e, task_id="a", created_at="2026-01-01T10:00:00Z", updated_at="2026-01-01T10:00:00Z", status="active")
    upsert(e, task_id="b", created_at="2026-01-02T10:00:00Z", updated_at="2026-01-02T10:00:00Z", channel_id="x")
    upsert(e, task_id="c", created_at="2026-01-03T10:00:00Z", updated_at="2026-01-03T10:00:00Z",
           agent_occurrence_id="o2", parent_task_id="a")
    cases = [
        ({}, ["c", "b", "a"]),
        ({"status": "active"}, ["a"]),
        ({"status": None, "priority": 3, "x": [1]}, ["c", "b", "a"]),
        ({"channel_id": "x"}, ["b"]),
        ({"agent_occurrence_id": "o2"}, ["c"]),
        ({"agent_occurrence_id": ""}, []),
        ({"parent_task_id": "a"}, ["c"]),
        ({"created_before": "2026-01-02T10:00:00Z"}, ["a"]),
        ({"created_after": "2026-01-02T10:00:00Z"}, ["c", "b"]),
        ({"updated_before": "2026-01-02T10:00:00Z"}, ["b", "a"]),
        ({"updated_after": "2026-01-02 12:00:00 +02:00"}, ["c", "b"]),
        ({"updated_after": "2026-01-02T10:00:00.000000999Z"}, ["c", "b"]),
        (["o2"], ["c"]),
    ]
    for f, expected in cases:
        assert ids(listing(e, json.dumps(f))) == expected, f


@pytest.mark.parametrize("filter_json,cursor,limit,exc,message", [
    ("", None, 0, ValueError, "TaskFilter decode: EOF while parsing a value at line 1 column 0"),
    ("{}", "", 10, ValueError, "TaskCursor decode: EOF while parsing a value at line 1 column 0"),
    ('{"status": "done"}', None, 10, ValueError,
     "TaskFilter decode: unknown variant `done`, expected one of `pending`, `active`, `completed`, `failed`, "
     "`cancelled`, `deferred` at line 1 column 17"),
    ('{"status": "active", "status": "active"}', None, 10, ValueError, "TaskFilter decode: duplicate field `status`"),
    ("null", None, 10, ValueError, "TaskFilter decode: invalid type: null, expected struct TaskFilter"),
    ("{}", '{"version": "v1", "last_id": "a"}', 10, ValueError, "TaskCursor decode: missing field `last_ts`"),
    ("{}", '{"last_ts": "2026-01-01T00:00:00Z"}', 10, ValueError, "TaskCursor decode: missing field `version`"),
    ("{}", '["v1"]', 10, ValueError, "TaskCursor decode: invalid length 1, expected struct TaskCursor with 3 elements"),
    ("{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", None, -1, q.Permanent, "invalid argument: limit must be in [1, 10000], got -1"),
    ("{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", '{"version": "v2", "last_ts": "2026-01-01T00:00:00Z", "last_id": "a"}', 0, q.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", '{"version": "v2", "last_ts": "2026-01-01T00:00:00Z", "last_id": "a"}', 5, q.Permanent,
     "invalid argument: TaskCursor version v2 unsupported"),
    ("{}", '{"version": "V1", "last_ts": "2026-01-01T00:00:00Z", "last_id": "a"}', 5, q.Permanent,
     "invalid argument: TaskCursor version V1 unsupported"),
    ('{"channel_id": "a\\u0000"}', None, 5, q.Permanent, "invalid argument: task listing argument contains U+0000"),
])
def test_listing_refusals_in_order(db, filter_json, cursor, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.task_list(filter_json, cursor, limit)
    assert str(err.value).startswith(message), str(err.value)


def test_listing_argument_types(db):
    e = db.engine()
    assert e.task_list("{}", None, 10000) == '{"items":[]}'
    for args in ((None, None, 10), ("{}", 1, 10), ("{}", None, 1.5), ("{}", None, 2 ** 64)):
        with pytest.raises((TypeError, OverflowError)):
            e.task_list(*args)
    with pytest.raises(TypeError):
        e.task_list("{}", None)


# Rows holding every column form: absent optionals, JSON null, nested JSON with number texts,
# escapes and non-ASCII text, times with and without fraction digits.
LISTED_FORMS = [
    dict(task_id="plain"),
    dict(task_id="every", priority=-7, retry_count=3, parent_task_id="plain", signed_by="k\u00e9y",
         signature="c2ln", signed_at="2026-03-04T05:06:07.5+01:00", updated_info_available=True,
         updated_info_content="line\nnext \u2603 \"q\" \\ /",
         description="d\u00e9j\u00e0 \U0001F600 \u0001", channel_id="\u00fc",
         created_at="2026-01-01T00:00:00.120Z", updated_at="2026-02-01T00:00:00.123456Z",
         context={"z": [1e2, 1.50, -0.0, 0, -1, 18446744073709551616, -9223372036854775809,
                        {"b": None, "a": True, "\u00e9": "\u001f\t"}], "a": {"nested": [[], {}]},
                  "correlation_id": "c-1"},
         outcome=None, images=["x", 2.5e-3, False]),
    dict(task_id="\u00e9", status="deferred", created_at="2026-01-01T00:00:00.100Z",
         updated_at="2026-02-01T00:00:00.000001Z", outcome={"r": "ok"}, images={}),
]


def test_listing_items_are_the_rows_as_task_get_writes_them(db):
    e = db.engine()
    for form in LISTED_FORMS:
        over = dict(form)
        text = json.dumps(task(**over))
        # Number texts kept as written (json.dumps would turn 1.50 into 1.5).
        text = text.replace("[100.0, 1.5, -0.0,", "[1e2, 1.50, -0.0,")
        e.task_upsert(text)
    # Texts written behind the store's back: white space, unsorted and repeated keys, "-0".
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('tasks')} SET outcome_json = $1 WHERE task_id = 'plain'",
               '{ "b" : [ 1 , -0 , 2.0E+1 ] , "a" : "\\u00e9\\/" , "a" : 3 }')
    page = e.task_list("{}", None, 10)
    items = json.loads(page)["items"]
    assert [i["task_id"] for i in items] == ["every", "\u00e9", "plain"]
    expected = '{"items":[' + ",".join(e.task_get(i["task_id"]) for i in items) + "]}"
    assert page == expected
    assert '"2026-02-01T00:00:00.123456Z"' in page and '"signed_at":"2026-03-04T04:06:07.500Z"' in page
    full = e.task_list("{}", None, 2)
    cursor = json.loads(full)["next_cursor"]
    assert full == ('{"items":[' + e.task_get("every") + "," + e.task_get("\u00e9") + '],"next_cursor":'
                    + json.dumps(cursor, separators=(",", ":"), ensure_ascii=False) + "}")
    assert cursor == {"version": "v1", "last_ts": "2026-02-01T00:00:00.000001Z", "last_id": "\u00e9"}
    if db.kind == "sqlite":  # (jsonb keeps its own number forms)
        assert "1e2,1.50," in page and '"outcome":{"a":3,"b":[1,0,2.0E+1]}' in page


# Stored time texts (SQLite keeps what was written behind the store's back; PostgreSQL gets the
# same instant through the store) and the time the listing and task_get answer for each.
STORED_TIME_FORMS = [
    ("2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05Z"),
    ("2026-01-02T03:04:05.120000Z", "2026-01-02T03:04:05.120Z"),
    ("2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"),
    ("2024-02-29T23:59:59.999999Z", "2024-02-29T23:59:59.999999Z"),
    ("2026-01-02 03:04:05", "2026-01-02T03:04:05Z"),
    ("2026-01-02T05:04:05.5+02:00", "2026-01-02T03:04:05.500Z"),
    ("2026-01-02T03:04:05.123456z", "2026-01-02T03:04:05.123456Z"),
    ("2026-01-02T03:04:05.123Z", "2026-01-02T03:04:05.123Z"),
    ("2016-12-31T23:59:60.000000Z", "2017-01-01T00:00:00Z"),
]


@pytest.mark.parametrize("stored,answered", STORED_TIME_FORMS)
def test_listed_times_read_alike_in_every_stored_form(db, stored, answered):
    e = db.engine()
    upsert(e, created_at=answered, updated_at=answered, signed_at=answered)
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('tasks')} SET created_at = $1, updated_at = $1, signed_at = $1", stored)
    page = json.loads(e.task_list("{}", None, 1))
    [item] = page["items"]
    assert (item["created_at"], item["updated_at"], item["signed_at"]) == (answered, answered, answered)
    assert item == json.loads(e.task_get("t1"))
    assert page["next_cursor"]["last_ts"] == answered


def test_listing_refuses_an_impossible_date_in_the_stored_form_as_task_get_does(db):
    if db.kind != "sqlite":
        pytest.skip("SQLite's loose storage classes only")
    e = db.engine()
    upsert(e)
    db.sql(f"UPDATE {db.table('tasks')} SET updated_at = '2026-02-29T00:00:00.000000Z'")
    with pytest.raises(q.Transient) as by_id:
        e.task_get("t1")
    with pytest.raises(q.Transient) as listed:
        e.task_list("{}", None, 10)
    assert str(listed.value) == str(by_id.value)
    assert "raw=2026-02-29T00:00:00.000000Z" in str(listed.value)


def test_listing_refuses_a_broken_row_as_task_get_does(db):
    if db.kind != "sqlite":
        pytest.skip("SQLite's loose storage classes only")
    e = db.engine()
    upsert(e)
    table = db.table("tasks")
    for update in ["outcome_json = '{\"a\":'", "outcome_json = NULL, priority = 2147483648",
                   "priority = 1, images_json = '[1] x'", "images_json = NULL, updated_at = 'noon'",
                   "updated_at = '2026-01-02 03:04:05', signed_at = 'x'", "signed_at = NULL, channel_id = x'ff'"]:
        db.sql(f"UPDATE {table} SET {update}")
        with pytest.raises(q.Transient) as by_id:
            e.task_get("t1")
        with pytest.raises(q.Transient) as listed:
            e.task_list("{}", None, 10)
        assert str(listed.value) == str(by_id.value), update


# Times of one day, read along a page: after the first row of a date the rows' times are read by
# their time of day alone, so the later rows carry the times that read differently.
SAME_DAY_TIMES = ["2026-01-02T23:59:59.999999Z", "2026-01-02T12:00:00.500000Z", "2026-01-02T03:04:05.000001Z",
                  "2026-01-02T00:00:00Z"]


# Times of many dates along one page, before and after 1970 and at the ends of the four-digit
# years, with whole seconds and fractions of 3 and 6 digits: each row as task_get writes it.
ACROSS_DATES = ["9999-12-31T23:59:59.999999Z", "2026-01-03T00:00:00.000001Z", "2026-01-02T23:59:59.500Z",
                "2026-01-02T00:00:00Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.999Z",
                "0001-01-01T00:00:00.001Z"]


def test_listing_writes_times_across_dates_as_task_get_does(db):
    e = db.engine()
    for n, at in enumerate(ACROSS_DATES):
        upsert(e, task_id=f"t{n}", created_at=ACROSS_DATES[-1 - n], updated_at=at, signed_at=at)
    page = e.task_list("{}", None, 10)
    assert page == '{"items":[' + ",".join(e.task_get(f"t{n}") for n in range(len(ACROSS_DATES))) + "]}"
    assert [json.loads(page)["items"][n]["updated_at"] for n in range(len(ACROSS_DATES))] == ACROSS_DATES


def test_listing_reads_the_times_of_one_day_as_task_get_does(db):
    e = db.engine()
    for n, at in enumerate(SAME_DAY_TIMES):
        upsert(e, task_id=f"t{n}", created_at=at, updated_at=at, signed_at=at)

    def as_task_get():
        return '{"items":[' + ",".join(e.task_get(f"t{n}") for n in range(4)) + "]}"

    assert e.task_list("{}", None, 10) == as_task_get()
    if db.kind != "sqlite":
        return
    table = db.table("tasks")
    # A leap second of the same date is another instant, read by the full reader.
    db.sql(f"UPDATE {table} SET created_at = $1 WHERE task_id = 't2'", "2026-01-02T23:59:60.000000Z")
    assert e.task_list("{}", None, 10) == as_task_get()
    assert json.loads(e.task_get("t2"))["created_at"] == "2026-01-03T00:00:00Z"
    for bad in ["2026-01-02T24:00:00.000000Z", "2026-01-02T12:60:00.000000Z", "2026-01-02T12:00:0x.000000Z",
                "2026-01-02T12:00:00.00000xZ"]:
        db.sql(f"UPDATE {table} SET created_at = $1 WHERE task_id = 't2'", bad)
        with pytest.raises(q.Transient) as by_id:
            e.task_get("t2")
        with pytest.raises(q.Transient) as listed:
            e.task_list("{}", None, 10)
        assert str(listed.value) == str(by_id.value), bad


# ---- stored rows the decoder reads --------------------------------------------------------------

def test_stored_row_forms_the_decoder_accepts_and_refuses(db):
    if db.kind != "sqlite":
        pytest.skip("SQLite's loose storage classes only")
    e = db.engine()
    upsert(e)
    table = db.table("tasks")
    db.sql(f"UPDATE {table} SET created_at = '2026-01-02 03:04:05', updated_info_available = 2")
    t = json.loads(e.task_get("t1"))
    assert t["created_at"] == T0 and t["updated_info_available"] is True
    # (context_json cannot hold it: the correlation index reads that column as JSON.)
    db.sql(f"UPDATE {table} SET outcome_json = '{{\"a\":'")
    with pytest.raises(q.Transient) as err:
        e.task_get("t1")
    assert str(err.value).startswith("backend: json decode: ") and str(err.value).endswith('(raw={"a":)')
    db.sql(f"UPDATE {table} SET outcome_json = NULL, priority = 2147483648")
    with pytest.raises(q.Transient) as err:
        e.task_get("t1")
    assert str(err.value).startswith("backend: decode priority: ")

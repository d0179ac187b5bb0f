"""The thought store on both backends: upsert, lookup, deletion, listing, status update and the
walk to a thought's descendants, with the same answers and errors on each."""
import json

import pytest
import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"


def thought(thought_id="th1", **over):
    base = {"thought_id": thought_id, "source_task_id": "t1", "status": "pending", "created_at": T0,
            "updated_at": T0, "content": "think", "agent_occurrence_id": "occ"}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    engine = db.engine()
    engine.task_upsert(json.dumps({"task_id": "t1", "channel_id": "c", "description": "d", "status": "pending",
                                   "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
    return engine


def put(e, **kw):
    assert e.thought_upsert(json.dumps(thought(**kw))) is None


def get(e, tid="th1"):
    text = e.thought_get(tid)
    return None if text is None else json.loads(text)


def test_upsert_and_get_round_trip(e):
    put(e, context={"b": 1, "a": 1e3}, created_at="2026-01-02 05:04:05.123456789+02:00")
    text = e.thought_get("th1")
    assert text.startswith('{"thought_id":"th1","source_task_id":"t1","thought_type":"standard","status":"pending",'
                           '"created_at":"2026-01-02T03:04:05.123456Z"')
    t = json.loads(text)
    assert (t["round_number"], t["thought_depth"]) == (0, 0)
    assert list(t["context"]) == ["a", "b"] and t["context"]["a"] == 1000
    for absent in ("channel_id", "ponder_notes", "parent_thought_id", "final_action"):
        assert absent not in t
    put(e, content="other", status="completed", created_at="2027-01-01T00:00:00Z", context=None)
    t = get(e)
    assert (t["content"], t["status"], t["created_at"]) == ("other", "completed", "2027-01-01T00:00:00Z")
    assert "context" not in t


@pytest.mark.parametrize("over,message", [
    ({"thought_id": "", "content": ""}, "thought_id required"),
    ({"source_task_id": ""}, "source_task_id required"),
    ({"content": "", "thought_type": ""}, "content required"),
    ({"agent_occurrence_id": ""}, "agent_occurrence_id required"),
    ({"thought_type": ""}, "thought_type required"),
    ({"round_number": -1, "thought_depth": -2}, "round_number must be >= 0, got -1"),
    ({"thought_depth": -1}, "thought_depth must be >= 0, got -1"),
    ({"content": "a\u0000"}, "thought contains U+0000"),
    ({"thought_id": "h" * 3000}, "thought_id is longer than 512 bytes (got 3000)"),
    ({"source_task_id": "t" * 513}, "source_task_id is longer than 512 bytes (got 513)"),
    ({"agent_occurrence_id": "o" * 3000}, "agent_occurrence_id is longer than 512 bytes (got 3000)"),
    ({"parent_thought_id": "p" * 3000}, "parent_thought_id is longer than 512 bytes (got 3000)"),
])
def test_upsert_refusals(e, over, message):
    with pytest.raises(q.Permanent) as err:
        e.thought_upsert(json.dumps(thought(**over)))
    assert str(err.value) == "invalid argument: " + message


@pytest.mark.parametrize("text,start", [
    (json.dumps({k: v for k, v in thought().items() if k != "agent_occurrence_id"}),
     "Thought decode: missing field `agent_occurrence_id`"),
    (json.dumps(thought(status="cancelled")), "Thought decode: unknown variant `cancelled`, expected one of `pending`, "
                                               "`processing`, `completed`, `failed`, `deferred`"),
    (json.dumps(thought(round_number=2147483648)), "Thought decode: invalid value"),
    (json.dumps(thought(thought_depth=1.0)), "Thought decode: invalid type"),
    (json.dumps(thought()) + "x", "Thought decode: trailing characters"),
])
def test_undecodable_thought_is_a_value_error(e, text, start):
    with pytest.raises(ValueError) as err:
        e.thought_upsert(text)
    assert str(err.value).startswith(start), str(err.value)


def test_unknown_task_or_parent_is_a_conflict(e):
    with pytest.raises(q.Conflict):
        put(e, source_task_id="nope")
    with pytest.raises(q.Conflict):
        put(e, thought_id="child", parent_thought_id="th1")
    put(e)
    put(e, thought_id="child", parent_thought_id="th1")
    assert get(e, "child")["parent_thought_id"] == "th1"


def test_get_and_delete(e):
    assert e.thought_get("nope") is None and e.thought_delete("nope") is False
    put(e)
    put(e, thought_id="child", parent_thought_id="th1")
    with pytest.raises(q.Conflict):
        e.thought_delete("th1")
    assert get(e) is not None
    assert e.thought_delete("child") is True and e.thought_delete(thought_id="th1") is True
    assert e.thought_delete("th1") is False and e.thought_get("th1") is None
    for method in (e.thought_get, e.thought_delete, e.thought_get_descendants):
        with pytest.raises(q.Permanent) as err:
            method("")
        assert str(err.value) == "invalid argument: thought_id required"


def test_deleting_the_task_deletes_its_thought_chain(e):
    put(e)
    put(e, thought_id="child", parent_thought_id="th1")
    assert e.task_delete("t1") is True
    assert e.thought_get("th1") is None and e.thought_get("child") is None


def test_task_delete_refused_while_a_thought_has_a_child_under_another_task(e):
    e.task_upsert(json.dumps({"task_id": "t2", "channel_id": "c", "description": "d", "status": "pending",
                              "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
    put(e)
    put(e, thought_id="other", source_task_id="t2", parent_thought_id="th1")
    with pytest.raises(q.Conflict):
        e.task_delete("t1")
    assert get(e) is not None and e.task_get("t1") is not None


def test_update_status(e):
    assert e.thought_update_status("nope", "processing", None) is False
    put(e, final_action={"a": 1})
    assert e.thought_update_status("th1", "completed", None) is True
    t = get(e)
    assert t["status"] == "completed" and t["final_action"] == {"a": 1} and t["updated_at"] > T0
    assert e.thought_update_status("th1", "pending", '{ "b": 1, "a": 2 }') is True
    assert '"final_action":{"a":2,"b":1}' in e.thought_get("th1")
    assert e.thought_update_status("th1", "pending", "null") is True
    assert '"final_action":null' in e.thought_get("th1")


@pytest.mark.parametrize("args,exc,message", [
    (("", "Pending", None), ValueError, "unknown ThoughtStatus: Pending"),
    (("th1", "cancelled", None), ValueError, "unknown ThoughtStatus: cancelled"),
    (("", "pending", "1 2"), ValueError, "final_action_json decode: trailing characters at line 1 column 3"),
    (("", "pending", None), q.Permanent, "invalid argument: thought_id required"),
])
def test_update_status_refusals(e, args, exc, message):
    with pytest.raises(exc) as err:
        e.thought_update_status(*args)
    assert str(err.value) == message


def ids(text):
    return [t["thought_id"] for t in json.loads(text)]


def test_descendants_ordered_by_depth_then_id(e):
    put(e, thought_id="root", thought_depth=5)
    put(e, thought_id="b", parent_thought_id="root", thought_depth=1)
    put(e, thought_id="a", parent_thought_id="root", thought_depth=1)
    put(e, thought_id="g", parent_thought_id="a", thought_depth=2)
    put(e, thought_id="other")
    assert ids(e.thought_get_descendants("root")) == ["a", "b", "g", "root"]
    assert ids(e.thought_get_descendants("a")) == ["a", "g"]
    assert e.thought_get_descendants("nope") == "[]"


def test_descendants_walk_ends_on_a_parent_cycle(e):
    put(e, thought_id="x")
    put(e, thought_id="y", parent_thought_id="x")
    put(e, thought_id="x", parent_thought_id="y")  # x and y now name each other
    put(e, thought_id="self")
    put(e, thought_id="self", parent_thought_id="self")
    assert ids(e.thought_get_descendants("x")) == ["x", "y"]
    assert ids(e.thought_get_descendants("self")) == ["self"]


def test_listing(e):
    for i, tid in enumerate(["a", "b", "c"]):
        put(e, thought_id=tid, updated_at=f"2026-01-0{i + 1}T00:00:00Z", created_at=f"2026-01-0{i + 1}T00:00:00Z",
            status="failed" if tid == "b" else "pending")
    put(e, thought_id="B", updated_at="2026-01-03T00:00:00Z", parent_thought_id="a")
    first = json.loads(e.thought_list("{}", None, 2))
    assert ids(json.dumps(first["items"])) == ["c", "B"]
    assert first["next_cursor"] == {"version": "v1", "last_ts": "2026-01-03T00:00:00Z", "last_id": "B"}
    second = json.loads(e.thought_list("{}", json.dumps(first["next_cursor"]), 2))
    assert ids(json.dumps(second["items"])) == ["b", "a"]
    assert e.thought_list("{}", json.dumps(second["next_cursor"]), 2) == '{"items":[]}'
    cases = [({"status": "failed"}, ["b"]), ({"parent_thought_id": "a"}, ["B"]), ({"source_task_id": "t9"}, []),
             ({"created_before": "2026-01-02T00:00:00Z"}, ["a"]), ({"updated_before": "2026-01-02T00:00:00Z"}, ["b", "a"]),
             ({"channel_id": "ignored"}, ["c", "B", "b", "a"])]
    for f, expected in cases:
        assert ids(json.dumps(json.loads(e.thought_list(json.dumps(f), None, 10))["items"])) == expected, f


@pytest.mark.parametrize("filter_json,cursor,limit,exc,message", [
    ("", None, 0, ValueError, "ThoughtFilter decode: EOF while parsing a value at line 1 column 0"),
    ("{}", "[]", 10, ValueError, "ThoughtCursor decode: invalid length 0, expected struct ThoughtCursor with 3 elements"),
    ("{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", '{"version": "v2", "last_ts": "2026-01-01T00:00:00Z", "last_id": "a"}', -1, q.Permanent,
     "invalid argument: limit must be in [1, 10000], got -1"),
    ("{}", '{"version": "V1", "last_ts": "2026-01-01T00:00:00Z", "last_id": "a"}', 5, q.Permanent,
     "invalid argument: ThoughtCursor version V1 unsupported"),
])
def test_listing_refusals_in_order(e, filter_json, cursor, limit, exc, message):
    with pytest.raises(exc) as err:
        e.thought_list(filter_json, cursor, limit)
    assert str(err.value).startswith(message), str(err.value)


def test_sqlite_rows_the_decoder_reads(db, e):
    if db.kind != "sqlite":
        pytest.skip("SQLite's loose storage classes only")
    put(e)
    table = db.table("thoughts")
    db.sql(f"UPDATE {table} SET created_at = '2024-05-01 10:00:00.250', context_json = 'null'")
    t = get(e)
    assert t["created_at"] == "2024-05-01T10:00:00.250Z" and t["context"] is None and "context" in t
    db.sql(f"UPDATE {table} SET created_at = '2024-05-01'")
    with pytest.raises(q.Transient) as err:
        e.thought_get("th1")
    assert str(err.value).startswith("backend: datetime parse: ") and str(err.value).endswith("(raw=2024-05-01)")


def nested(levels):
    """`levels` arrays, one inside the other, as JSON text."""
    return "[" * levels + "]" * levels


# The record's own object (or array) is the first level; its JSON members may nest 126 more.
@pytest.mark.parametrize("member", ["context", "ponder_notes", "final_action"])
def test_reader_nesting_limit(e, member, db):
    body = json.dumps(thought())[:-1]
    assert e.thought_upsert(body + f',"{member}":{nested(126)}}}') is None
    assert json.loads(e.thought_get("th1"))[member] == json.loads(nested(126))
    with pytest.raises(ValueError) as err:
        e.thought_upsert(body.replace('"th1"', '"th2"') + f',"{member}":{nested(127)}}}')
    assert str(err.value).startswith("Thought decode: recursion limit exceeded"), str(err.value)
    assert e.thought_get("th2") is None
    # The array form counts its own brackets as the first level too.
    fields = [thought()[k] if k in thought() else None for k in (
        "thought_id", "source_task_id", "channel_id", "thought_type", "status", "created_at", "updated_at",
        "round_number", "content", "context", "thought_depth", "ponder_notes", "parent_thought_id", "final_action",
        "agent_occurrence_id")]
    fields[3], fields[7], fields[10] = "standard", 0, 0
    position = {"context": 9, "ponder_notes": 11, "final_action": 13}[member]
    for levels, ok in ((126, True), (127, False)):
        text = json.dumps(fields[:position] + ["@"] + fields[position + 1:]).replace('"@"', nested(levels))
        if ok:
            assert e.thought_upsert(text) is None
        else:
            with pytest.raises(ValueError) as err:
                e.thought_upsert(text)
            assert str(err.value).startswith("Thought decode: recursion limit exceeded"), str(err.value)


def test_unknown_members_are_skipped_within_the_same_depth_limit(e):
    # The skip walks nested values recursively, so it keeps the reader's depth limit: a member of
    # any depth cannot exhaust the stack.
    body = json.dumps(thought())[:-1]
    assert e.thought_upsert(body + f',"notes_of_another_version":{nested(126)}}}') is None
    assert "notes_of_another_version" not in get(e)
    for levels in (127, 100000):
        with pytest.raises(ValueError) as err:
            e.thought_upsert(body.replace('"th1"', '"th2"') + f',"notes_of_another_version":{nested(levels)}}}')
        assert str(err.value).startswith("Thought decode: recursion limit exceeded"), str(err.value)
    assert e.thought_get("th2") is None


@pytest.mark.parametrize("table,key,row", [
    ("thoughts", "thought_id", "th1"),
    ("tasks", "task_id", "t1"),
])
@pytest.mark.parametrize("stored", ["Pending", " pending", "cancelled_later"])
def test_a_stored_status_outside_the_vocabulary_fails_the_read(e, db, table, key, row, stored):
    put(e)
    db.sql_past_checks(table, f"{table}_status_check",
                       f"UPDATE {db.table(table)} SET status = $1 WHERE {key} = $2", stored, row)
    read = e.thought_get if table == "thoughts" else e.task_get
    with pytest.raises(q.Transient) as err:
        read(row)
    assert str(err.value) == f"backend: unknown status: {stored}"
    # The listing reads the same row and fails alike; other rows of the table are untouched.
    listing = e.thought_list if table == "thoughts" else e.task_list
    with pytest.raises(q.Transient) as err:
        listing("{}", None, 10)
    assert str(err.value) == f"backend: unknown status: {stored}"


def test_delete_refused_while_another_table_names_the_thought(e, db):
    put(e)
    db.stand_in_referrer("stand_in_deferrals", "thoughts", "thought_id", "th1")
    with pytest.raises(q.Conflict) as err:
        e.thought_delete("th1")
    assert str(err.value).startswith("conflict: delete_thought")
    # The task's delete would cascade to the thought, so it is refused the same way.
    with pytest.raises(q.Conflict) as err:
        e.task_delete("t1")
    assert str(err.value).startswith("conflict: delete_task")
    assert get(e) is not None and e.task_get("t1") is not None
    db.sql(f"DELETE FROM {db.table('stand_in_deferrals')}")
    assert e.thought_delete("th1") is True


# ---- pages and walks written from the stored rows -----------------------------------------------

# Rows holding every column form: absent optionals, JSON null, nested JSON with number texts,
# escapes and non-ASCII text, times with and without fraction digits.
LISTED_FORMS = [
    dict(thought_id="plain"),
    dict(thought_id="every", channel_id="\u00fc", thought_type="ponder \u2603", status="deferred", round_number=7,
         content="line\nnext \"q\" \\ / \U0001F600 \u0001", thought_depth=2, parent_thought_id="plain",
         created_at="2026-01-01T00:00:00.120Z", updated_at="2026-02-01T00:00:00.123456Z",
         context={"z": [1e2, 1.50, -0.0, 0, -1, 18446744073709551616, -9223372036854775809,
                        {"b": None, "a": True, "\u00e9": "\u001f\t"}], "a": {"nested": [[], {}]}},
         ponder_notes=None, final_action=["x", 2.5e-3, False]),
    dict(thought_id="\u00e9", status="completed", parent_thought_id="every", thought_depth=3,
         created_at="2026-01-01T00:00:00.100Z", updated_at="2026-02-01T00:00:00.000001Z",
         ponder_notes={"r": "ok"}, final_action={}),
]


def test_listing_and_walk_items_are_the_rows_as_thought_get_writes_them(db, e):
    for form in LISTED_FORMS:
        text = json.dumps(thought(**form))
        # Number texts kept as written (json.dumps would turn 1.50 into 1.5).
        text = text.replace("[100.0, 1.5, -0.0,", "[1e2, 1.50, -0.0,")
        assert e.thought_upsert(text) is None
    # Texts written behind the store's back: white space, unsorted and repeated keys, "-0".
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('thoughts')} SET ponder_notes_json = $1 WHERE thought_id = 'plain'",
               '{ "b" : [ 1 , -0 , 2.0E+1 ] , "a" : "\\u00e9\\/" , "a" : 3 }')
    page = e.thought_list("{}", None, 10)
    listed = ids(json.dumps(json.loads(page)["items"]))
    assert listed == ["every", "\u00e9", "plain"]
    assert page == '{"items":[' + ",".join(e.thought_get(i) for i in listed) + "]}"
    full = e.thought_list("{}", None, 2)
    cursor = json.loads(full)["next_cursor"]
    assert full == ('{"items":[' + e.thought_get("every") + "," + e.thought_get("\u00e9") + '],"next_cursor":'
                    + json.dumps(cursor, separators=(",", ":"), ensure_ascii=False) + "}")
    assert cursor == {"version": "v1", "last_ts": "2026-02-01T00:00:00.000001Z", "last_id": "\u00e9"}
    walk = e.thought_get_descendants("plain")
    assert ids(walk) == ["plain", "every", "\u00e9"]
    assert walk == "[" + ",".join(e.thought_get(i) for i in ["plain", "every", "\u00e9"]) + "]"
    assert '"created_at":"2026-01-01T00:00:00.120Z"' in page
    if db.kind == "sqlite":  # (jsonb keeps its own number forms)
        assert "1e2,1.50," in page and '"ponder_notes":{"a":3,"b":[1,0,2.0E+1]}' in page


# Stored time texts (SQLite keeps what was written behind the store's back) and the time the
# listing, the walk and thought_get answer for each.
STORED_TIME_FORMS = [
    ("2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05Z"),
    ("2026-01-02T03:04:05.120000Z", "2026-01-02T03:04:05.120Z"),
    ("2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"),
    ("2026-01-02 03:04:05", "2026-01-02T03:04:05Z"),
    ("2026-01-02T05:04:05.5+02:00", "2026-01-02T03:04:05.500Z"),
    ("2016-12-31T23:59:60.000000Z", "2017-01-01T00:00:00Z"),
]


@pytest.mark.parametrize("stored,answered", STORED_TIME_FORMS)
def test_listed_times_read_alike_in_every_stored_form(db, e, stored, answered):
    put(e, created_at=answered, updated_at=answered)
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('thoughts')} SET created_at = $1, updated_at = $1", stored)
    page = json.loads(e.thought_list("{}", None, 1))
    [item] = page["items"]
    assert (item["created_at"], item["updated_at"]) == (answered, answered)
    assert item == get(e) and json.loads(e.thought_get_descendants("th1")) == [item]
    assert page["next_cursor"]["last_ts"] == answered


def test_listing_and_walk_refuse_a_broken_row_as_thought_get_does(db, e):
    if db.kind != "sqlite":
        pytest.skip("SQLite's loose storage classes only")
    put(e)
    table = db.table("thoughts")
    for update in ["ponder_notes_json = '{\"a\":'", "ponder_notes_json = NULL, round_number = 2147483648",
                   "round_number = 1, final_action_json = '[1] x'", "final_action_json = NULL, updated_at = 'noon'",
                   "updated_at = '2026-02-29T00:00:00.000000Z'", "updated_at = '2026-01-02 03:04:05', content = x'ff'",
                   "content = 'c', channel_id = x'ff'"]:
        db.sql(f"UPDATE {table} SET {update}")
        with pytest.raises(q.Transient) as by_id:
            e.thought_get("th1")
        with pytest.raises(q.Transient) as listed:
            e.thought_list("{}", None, 10)
        with pytest.raises(q.Transient) as walked:
            e.thought_get_descendants("th1")
        assert str(listed.value) == str(by_id.value) == str(walked.value), update

"""The continuity-awareness store on both backends: write-once shutdown records pointing at a graph
node, the latest shutdown of an agent and the counted reactivation, with the same answers and
errors on each."""
import json

import pytest
import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"


def shutdown(record_id="s1", **over):
    base = {"id": record_id, "agent_id": "agent", "shutdown_timestamp": T0, "is_terminal": False,
            "shutdown_reason": "r", "initiated_by": "i", "final_thoughts": "", "preservation_node_id": "n1",
            "preservation_scope": "IDENTITY", "reactivation_count": 0}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    db.graph_node("n1", "IDENTITY")
    return db.engine


def record(e, **kw):
    return json.loads(e.continuity_record(json.dumps(shutdown(**kw))))


def latest(e, agent="agent"):
    text = e.continuity_get_latest(agent)
    return None if text is None else json.loads(text)


def test_record_once_and_read_back(e):
    raw = ('{"id":"s1","agent_id":"agent","shutdown_timestamp":"2026-01-02 05:04:05.123456789+02:00",'
           '"is_terminal":false,"shutdown_reason":"r","initiated_by":"i","final_thoughts":"",'
           '"unfinished_tasks":{"b":1.50,"a":1e3},"deferred_goals":null,"preservation_node_id":"n1",'
           '"preservation_scope":"IDENTITY","reactivation_count":0,"other":{"x":1}}')
    assert e.continuity_record(raw) == (
        '{"outcome":"stored","record":{"agent_id":"agent","final_thoughts":"","id":"s1","initiated_by":"i",'
        '"is_terminal":false,"preservation_node_id":"n1","preservation_scope":"IDENTITY","reactivation_count":0,'
        '"shutdown_reason":"r","shutdown_timestamp":"2026-01-02T03:04:05.123456Z",'
        '"unfinished_tasks":{"a":1e3,"b":1.50}}}')
    assert e.continuity_get_latest("agent") == (
        '{"id":"s1","agent_id":"agent","shutdown_timestamp":"2026-01-02T03:04:05.123456Z","is_terminal":false,'
        '"shutdown_reason":"r","initiated_by":"i","final_thoughts":"","unfinished_tasks":{"a":1e3,"b":1.50},'
        '"preservation_node_id":"n1","preservation_scope":"IDENTITY","reactivation_count":0}')
    # A later writer of the id gets the stored row; no node is checked, since nothing is inserted.
    again = record(e, agent_id="other", preservation_node_id="missing", reactivation_count=5)
    assert again["outcome"] == "already_claimed" and again["record"]["agent_id"] == "agent"
    assert latest(e, "other") is None and latest(e, "Agent") is None and latest(e, " ") is None
    positional = list(shutdown("s2").values())
    positional[5:5] = [None]
    positional[8:8] = [None, "go", None]
    assert json.loads(e.continuity_record(json.dumps(positional)))["record"]["reactivation_instructions"] == "go"


MALFORMED_RECORDS_ARE_VALUE_ERRORS_CASES = [
    (json.dumps([None] * 15), "invalid type: null, expected a string"),
    (json.dumps(["s", "a", T0, False, "r", None, "i", "f", None, None, None, "n1", "IDENTITY"]),
     "invalid length 13, expected struct ContinuityAwareness with 14 elements"),
    (json.dumps(["s", "a", T0, False, "r", None, "i", "f", None, None, None, "n1", "IDENTITY", 0, 1]),
     "trailing characters"),
    ('{"id":"s1","id":"s1"}', "duplicate field `id`"),
    (json.dumps(shutdown(is_terminal=1)), "invalid type: integer `1`, expected a boolean"),
    (json.dumps(shutdown(reactivation_count=2 ** 31)), "invalid value: integer `2147483648`, expected i32"),
    (json.dumps(shutdown(preservation_scope="identity")), "unknown variant `identity`, expected one of `LOCAL`"),
    (json.dumps({k: v for k, v in shutdown().items() if k not in ("agent_id", "reactivation_count")}),
     "missing field `agent_id`"),
    (json.dumps(shutdown(shutdown_timestamp="+10000-01-01T00:00:00Z")), "input is out of range"),
    (json.dumps(shutdown(expected_reactivation="9999-12-31T23:59:59-01:00")), "input is out of range"),
    (json.dumps(shutdown(unfinished_tasks=json.loads("[" * 127 + "]" * 127))), "recursion limit exceeded"),
]


def test_malformed_records_are_value_errors(e):
    for text, message in MALFORMED_RECORDS_ARE_VALUE_ERRORS_CASES:
        with pytest.raises(ValueError) as err:
            e.continuity_record(text)
        assert str(err.value).startswith("ContinuityAwareness decode: " + message), str(err.value)
        assert latest(e) is None


REFUSED_RECORDS_STORE_NOTHING_CASES = [
    ({"id": "", "agent_id": ""}, q.Permanent, "invalid argument: id required"),
    ({"agent_id": "", "reactivation_count": -1}, q.Permanent, "invalid argument: agent_id required"),
    ({"shutdown_reason": ""}, q.Permanent, "invalid argument: shutdown_reason required"),
    ({"initiated_by": ""}, q.Permanent, "invalid argument: initiated_by required"),
    ({"preservation_node_id": ""}, q.Permanent, "invalid argument: preservation_node_id required"),
    ({"reactivation_count": -1}, q.Permanent, "invalid argument: reactivation_count must be >= 0"),
    ({"final_thoughts": "a\u0000"}, q.Permanent, "invalid argument: continuity record contains U+0000"),
    ({"preservation_node_id": "missing"}, q.Conflict, None),
    ({"preservation_scope": "LOCAL"}, q.Conflict, None),
]


def test_refused_records_store_nothing(db, e):
    for over, exc, message in REFUSED_RECORDS_STORE_NOTHING_CASES:
        with pytest.raises(exc) as err:
            record(e, **over)
        if message:
            assert str(err.value) == message
        else:
            step = "record_shutdown insert FK: " if db.kind == "sqlite" else "record_shutdown commit FK: "
            assert str(err.value).startswith("conflict: " + step)
        assert latest(e) is None, over
    assert record(e)["outcome"] == "stored"


def test_a_read_back_that_finds_no_row_fails_the_record(db, e):
    # A trigger removes the row its insert wrote, before the read-back looks for it.
    table = db.table("continuity_awareness")
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER forget AFTER INSERT ON {table} BEGIN DELETE FROM {table} WHERE id = NEW.id; END")
    else:
        db.sql("CREATE FUNCTION quarnvorn.forget() RETURNS trigger LANGUAGE plpgsql AS "
               f"$body$ BEGIN DELETE FROM {table} WHERE id = NEW.id; RETURN NULL; END $body$")
        db.sql(f"CREATE TRIGGER forget AFTER INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION quarnvorn.forget()")
    with pytest.raises(q.Transient) as err:
        record(e)
    missing = "Query returned no rows" if db.kind == "sqlite" else "query returned an unexpected number of rows"
    assert str(err.value) == f"backend: record_shutdown readback: {missing}"
    assert latest(e) is None


def test_latest_and_reactivation(e):
    assert latest(e) is None and e.continuity_record_reactivation("agent") is False
    record(e, record_id="old", shutdown_timestamp="2026-01-01T00:00:00Z")
    record(e, record_id="new", shutdown_timestamp="2026-01-03T00:00:00Z", is_terminal=True)
    assert latest(e)["id"] == "new"
    for _ in range(3):
        assert e.continuity_record_reactivation("agent") is True
    assert latest(e)["reactivation_count"] == 0
    # Rows sharing the newest time: the greater id is the latest and the one counted on.
    record(e, record_id="tie-a", shutdown_timestamp="2026-01-04T00:00:00Z")
    record(e, record_id="tie-b", shutdown_timestamp="2026-01-04T02:00:00+02:00")
    assert latest(e)["id"] == "tie-b"
    assert e.continuity_record_reactivation(agent_id="agent") is True
    assert (latest(e)["id"], latest(e)["reactivation_count"]) == ("tie-b", 1)
    record(e, record_id="t2", agent_id="terminal-only", is_terminal=True)
    assert e.continuity_record_reactivation("terminal-only") is False
    assert latest(e, "terminal-only")["reactivation_count"] == 0
    for call in (e.continuity_get_latest, e.continuity_record_reactivation):
        with pytest.raises(q.Permanent) as err:
            call("")
        assert str(err.value) == "invalid argument: agent_id required"


def test_reactivation_stops_at_the_integer_limit(db, e):
    record(e, reactivation_count=2 ** 31 - 2)
    assert e.continuity_record_reactivation("agent") is True
    with pytest.raises(q.Transient) as err:
        e.continuity_record_reactivation("agent")
    step = "record_reactivation exec" if db.kind == "sqlite" else "record_reactivation"
    assert str(err.value).startswith(f"backend: {step}: ")
    assert latest(e)["reactivation_count"] == 2 ** 31 - 1


# Stored values the engine never writes, and how a row holding one reads (SQLite stores any type in
# any column; PostgreSQL's column types refuse the others).
SQLITE_STORED_CASES = [
    ("is_terminal = 2", ("is_terminal", True)),
    ("unfinished_tasks = ''", ("unfinished_tasks", None)),
    ("reactivation_count = -1", ("reactivation_count", -1)),
    ("shutdown_timestamp = '2026-01-05 00:00:00'", ("shutdown_timestamp", "2026-01-05T00:00:00Z")),
    ("is_terminal = 'yes'", "backend: decode is_terminal: "),
    ("reactivation_count = 2147483648",
     "backend: decode reactivation_count: out of range integral type conversion attempted"),
    ("unfinished_tasks = 'x'", "backend: decode JSON: expected value at line 1 column 1 (raw=x)"),
    ("preservation_scope = 'local'", "backend: decode preservation_scope: unknown vocabulary `local`"),
    ("shutdown_timestamp = 'yesterday'", "backend: datetime parse: "),
]


def test_stored_rows_that_do_not_decode(db, e):
    if db.kind != "sqlite":
        pytest.skip("only SQLite stores values of other types than its columns'")
    record(e, unfinished_tasks=[1])
    for assignment, want in SQLITE_STORED_CASES:
        db.past_checks("continuity_awareness", "", f"UPDATE quarnvorn_continuity_awareness SET {assignment}")
        if isinstance(want, tuple):
            member, value = want
            assert latest(e).get(member) == value, assignment
        else:
            with pytest.raises(q.Transient) as err:
                latest(e)
            assert str(err.value).startswith(want), (assignment, str(err.value))
        db.past_checks("continuity_awareness", "", "UPDATE quarnvorn_continuity_awareness SET is_terminal = 0, "
                       "unfinished_tasks = '[1]', reactivation_count = 0, shutdown_timestamp = "
                       "'2026-01-02T03:04:05.000000Z', preservation_scope = 'IDENTITY'")
    assert latest(e)["unfinished_tasks"] == [1]

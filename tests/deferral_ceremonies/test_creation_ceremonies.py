"""The creation-ceremony store on both backends: write-once recording, lookup, the filtered history
and the status update, with the same answers and errors on each."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"
REQUIRED = ["ceremony_id", "creator_agent_id", "creator_human_id", "wise_authority_id", "new_agent_id",
            "new_agent_name", "new_agent_purpose", "creation_justification", "ethical_considerations"]


def ceremony(ceremony_id="c1", **over):
    base = {"ceremony_id": ceremony_id, "timestamp": T0, "creator_agent_id": "agent", "creator_human_id": "human",
            "wise_authority_id": "wa", "new_agent_id": "new", "new_agent_name": "Name", "new_agent_purpose": "p",
            "creation_justification": "j", "ethical_considerations": "e", "ceremony_status": "pending"}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    return db.engine


def record(e, **kw):
    return json.loads(e.ceremony_record(json.dumps(ceremony(**kw))))


def listed(e, filt=None, limit=100):
    return [c["ceremony_id"] for c in json.loads(e.ceremony_list(json.dumps(filt or {}), limit))]


def test_record_once_and_read_back(e):
    text = e.ceremony_record(json.dumps(ceremony(timestamp="2026-1-2 5:4:5.5 +02:00", expected_capabilities='["a", 1]',
                                                 new_agent_description=None, template_profile_hash="",
                                                 creator_agent_id=" ", unknown=[1])))
    assert text == ('{"ceremony":{"ceremony_id":"c1","ceremony_status":"pending","creation_justification":"j",'
                    '"creator_agent_id":" ","creator_human_id":"human","ethical_considerations":"e",'
                    '"expected_capabilities":"[\\"a\\", 1]","new_agent_id":"new","new_agent_name":"Name",'
                    '"new_agent_purpose":"p","template_profile_hash":"","timestamp":"2026-01-02T03:04:05.500Z",'
                    '"wise_authority_id":"wa"},"outcome":"stored"}')
    assert e.ceremony_get("c1") == (
        '{"ceremony_id":"c1","timestamp":"2026-01-02T03:04:05.500Z","creator_agent_id":" ","creator_human_id":"human",'
        '"wise_authority_id":"wa","new_agent_id":"new","new_agent_name":"Name","new_agent_purpose":"p",'
        '"creation_justification":"j","expected_capabilities":"[\\"a\\", 1]","ethical_considerations":"e",'
        '"template_profile_hash":"","ceremony_status":"pending"}')
    again = record(e, new_agent_name="Other", ceremony_status="revoked", timestamp="2026-01-02T03:04:05.123456789Z")
    assert again["outcome"] == "already_claimed" and again["ceremony"]["new_agent_name"] == "Name"
    stored = record(e, ceremony_id="c2", timestamp="2026-01-02T03:04:05.123456789Z", ceremony_status={"revoked": None})
    assert stored["ceremony"]["timestamp"] == "2026-01-02T03:04:05.123456Z"
    assert stored["ceremony"]["ceremony_status"] == "revoked"
    assert e.ceremony_get("C1") is None and e.ceremony_get("c1 ") is None
    # A leap second is stored, and read back, as the next second's first instant.
    assert record(e, ceremony_id="leap", timestamp="2016-12-31T23:59:60Z")["ceremony"]["timestamp"] == (
        "2017-01-01T00:00:00Z")
    positional = [v for v in ceremony("c3").values()]
    positional[8:8] = [None]
    positional[10:10] = [None]
    positional[12:12] = [None]
    assert record_text(e, positional)["ceremony"]["ceremony_id"] == "c3"


def record_text(e, value):
    return json.loads(e.ceremony_record(json.dumps(value)))


MALFORMED_CEREMONIES_ARE_VALUE_ERRORS_CASES = [
    (json.dumps({k: v for k, v in ceremony().items() if k not in ("timestamp", "creator_agent_id")}),
     "missing field `timestamp`"),
    (json.dumps(ceremony(ceremony_status="Pending")),
     "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`, `failed`, `revoked`"),
    (json.dumps(ceremony(ceremony_status=1)), "expected value"),
    (json.dumps(ceremony(ceremony_status=None)), "expected value"),
    (json.dumps(ceremony(ceremony_status=["pending"])), "expected value"),
    (json.dumps(ceremony(ceremony_status={"Pending": None})),
     "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`, `failed`, `revoked`"),
    (json.dumps(ceremony(ceremony_status={"pending": 1})), "expected value"),
    (json.dumps(ceremony(ceremony_status={})), "expected value"),
    (json.dumps(ceremony(ceremony_status={"pending": None, "revoked": None})), "expected value"),
    (json.dumps(ceremony(expected_capabilities=["a"])), "invalid type: sequence, expected a string"),
    (json.dumps(ceremony(timestamp="2026-01-02T03:04:05")), "premature end of input"),
    (json.dumps(ceremony(timestamp="+10000-01-01T00:00:00Z")), "input is out of range"),
    (json.dumps(ceremony(timestamp="-0001-01-01T00:00:00Z")), "input is out of range"),
    ('{"ceremony_id":"c1","ceremony_id":"c1"}', "duplicate field `ceremony_id`"),
    (json.dumps(list(ceremony().values())[:8]), "invalid length 9, expected struct CreationCeremony with 14 elements"),
    (json.dumps([None] * 13), "invalid type: null, expected a string"),
    ("   ", "EOF while parsing a value"),
]


def test_malformed_ceremonies_are_value_errors(e):
    for text, message in MALFORMED_CEREMONIES_ARE_VALUE_ERRORS_CASES:
        with pytest.raises(ValueError) as err:
            e.ceremony_record(text)
        assert str(err.value).startswith("CreationCeremony decode: " + message), str(err.value)
        assert listed(e) == []


def test_required_fields_in_order(e):
    over = {name: "" for name in REQUIRED}
    for name in REQUIRED:
        with pytest.raises(q.Permanent) as err:
            record(e, **over)
        assert str(err.value) == f"invalid argument: {name} required"
        del over[name]
    with pytest.raises(q.Permanent) as err:
        record(e, new_agent_description="a\u0000")
    assert str(err.value) == "invalid argument: creation ceremony contains U+0000"
    assert listed(e) == []


def test_history_listing(e):
    rows = [("a", "2026-01-02T03:04:05Z", "x", "wa1", "pending"),
            ("b", "2026-01-02T03:04:06Z", "x", "wa2", "in_progress"),
            ("c", "2026-01-02T03:04:06Z", "y", "wa1", "in_progress"),
            ("d", "2026-01-02T03:04:07Z", "y", "wa2", "completed"),
            ("e", "2026-01-02T03:04:08Z", "x", "wa1", "revoked")]
    for cid, at, creator, wa, status in rows:
        record(e, ceremony_id=cid, timestamp=at, creator_agent_id=creator, wise_authority_id=wa,
               ceremony_status=status, new_agent_id="n" + cid)
    cases = [
        ({}, 3, ["e", "d", "c"]),
        ({"creator_agent_id": "x"}, 100, ["e", "b", "a"]),
        (["y", "human"], 100, ["d", "c"]),
        ({"wise_authority_id": "wa1", "ceremony_status": "in_progress"}, 100, ["c"]),
        ({"new_agent_id": "nd", "limit": 1, "status": "x"}, 100, ["d"]),
        ({"timestamp_after": "2026-01-02T05:04:06+02:00"}, 100, ["e", "d", "c", "b"]),
        ({"timestamp_before": "2026-01-02T03:04:06Z", "creator_human_id": "human"}, 100, ["c", "b", "a"]),
        ({"timestamp_after": "2026-01-02T03:04:07Z", "timestamp_before": "2026-01-02T03:04:06Z"}, 100, []),
        ({"creator_agent_id": ""}, 10000, []),
        ({"ceremony_status": None}, 1, ["e"]),
    ]
    for filt, limit, want in cases:
        assert listed(e, filt, limit) == want, filt


REFUSED_LISTINGS_CASES = [
    ("{}", 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", -1, q.Permanent, "invalid argument: limit must be in [1, 10000], got -1"),
    ("{}", 2 ** 63, OverflowError, None),
    ("[null,null,null,null,null,null,null,null]", 0, ValueError, "CeremonyFilter decode: trailing characters"),
    ('{"ceremony_status":"Completed"}', 10, ValueError, "CeremonyFilter decode: unknown variant `Completed`"),
    ('{"timestamp_after":"+10000-01-01T00:00:00Z"}', 10, ValueError, "CeremonyFilter decode: input is out of range"),
    ("null", 10, ValueError, "CeremonyFilter decode: invalid type: null"),
    ("{} x", 10, ValueError, "CeremonyFilter decode: trailing characters"),
    ('{"wise_authority_id":"a\\u0000"}', 10, q.Permanent, "invalid argument: ceremony filter contains U+0000"),
]


def test_refused_listings(e):
    for filter_json, limit, exc, message in REFUSED_LISTINGS_CASES:
        with pytest.raises(exc) as err:
            e.ceremony_list(filter_json, limit)
        if message:
            assert str(err.value).startswith(message)


def test_status_update(e):
    record(e)
    for status in ["completed", "pending", "pending", "revoked", "in_progress", "failed"]:
        assert e.ceremony_update_status("c1", status) is True
        assert json.loads(e.ceremony_get("c1"))["ceremony_status"] == status
    assert e.ceremony_update_status("missing", "pending") is False
    assert e.ceremony_update_status(" ", new_status="pending") is False
    for bad in ["Completed", "completed ", "cancelled", ""]:
        with pytest.raises(ValueError) as err:
            e.ceremony_update_status("", bad)
        assert str(err.value) == (f"unknown ceremony_status `{bad}`; expected one of "
                                  "pending|in_progress|completed|failed|revoked")
    with pytest.raises(q.Permanent) as err:
        e.ceremony_update_status("", "pending")
    assert str(err.value) == "invalid argument: ceremony_id required"
    with pytest.raises(q.Permanent):
        e.ceremony_get("")
    assert json.loads(e.ceremony_get("c1"))["ceremony_status"] == "failed"


def test_stored_status_outside_the_vocabulary_fails_the_row(db, e):
    record(e)
    db.past_checks("creation_ceremonies", "creation_ceremonies_ceremony_status_check",
                   f"UPDATE {db.table('creation_ceremonies')} SET ceremony_status = 'cancelled'")
    for call in (lambda: e.ceremony_get("c1"), lambda: e.ceremony_list("{}", 10),
                 lambda: e.ceremony_record(json.dumps(ceremony()))):
        with pytest.raises(q.Transient) as err:
            call()
        assert str(err.value) == "backend: decode ceremony_status: unknown vocabulary `cancelled`"
    assert e.ceremony_update_status("c1", "pending") is True
    assert json.loads(e.ceremony_get("c1"))["ceremony_status"] == "pending"


# The listing is prepared afresh for every call: one that ran before its table was renamed under
# the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_listing_failure_names_its_step(db, step, warm):
    e = db.engine
    if warm:
        e.ceremony_list("{}", 10)
    break_for(db, db.table("creation_ceremonies"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.ceremony_list("{}", 10)
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_ceremonies', step)}: "), str(err.value)

"""The feedback-mapping store on both backends: write-once recording tied to a thought, the
filtered listing and the listing for one thought, with the same answers and errors on each."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"


def mapping(feedback_id="f1", **over):
    base = {"feedback_id": feedback_id, "created_at": T0}
    base.update(over)
    return base


@pytest.fixture
def e(db):
    db.task_and_thought("t1", "th1")
    return db.engine


def record(e, **kw):
    return json.loads(e.feedback_record(json.dumps(mapping(**kw))))


def ids(text):
    return [m["feedback_id"] for m in json.loads(text)]


def test_record_once_and_read_back(e):
    text = e.feedback_record(json.dumps(mapping(source_message_id="", target_thought_id="th1", feedback_type=None,
                                                created_at="2026-01-02 05:04:05.123456789 UTC", other=[1])))
    assert text == ('{"feedback":{"created_at":"2026-01-02T05:04:05.123456Z","feedback_id":"f1",'
                    '"source_message_id":"","target_thought_id":"th1"},"outcome":"stored"}')
    again = record(e, source_message_id="other", target_thought_id="no-such-thought")
    assert again == {"feedback": {"created_at": "2026-01-02T05:04:05.123456Z", "feedback_id": "f1",
                                  "source_message_id": "", "target_thought_id": "th1"}, "outcome": "already_claimed"}
    assert e.feedback_list_for_thought("th1", 10) == (
        '[{"feedback_id":"f1","source_message_id":"","target_thought_id":"th1",'
        '"created_at":"2026-01-02T05:04:05.123456Z"}]')
    positional = json.loads(e.feedback_record(json.dumps(["f2", None, None, "kind", "2026-01-02T03:04:05.250000+02:00"])))
    assert positional["feedback"] == {"created_at": "2026-01-02T01:04:05.250Z", "feedback_id": "f2",
                                      "feedback_type": "kind"}
    assert record(e, feedback_id=" ")["outcome"] == "stored"
    assert record(e, feedback_id="F1")["outcome"] == "stored"


MALFORMED_MAPPINGS_ARE_VALUE_ERRORS_CASES = [
    ("[]", "invalid length 0, expected struct FeedbackMapping with 5 elements"),
    ('["f1"]', "invalid length 4, expected struct FeedbackMapping with 5 elements"),
    ('["f1",null,null,"kind"]', "invalid length 4, expected struct FeedbackMapping with 5 elements"),
    ('["f1",null,null,null,"%s",1]' % T0, "trailing characters"),
    ('{"created_at":"%s"}' % T0, "missing field `feedback_id`"),
    ('{"feedback_id":"f1"}', "missing field `created_at`"),
    ('{"feedback_id":"f1","feedback_type":null,"feedback_type":"x"}', "duplicate field `feedback_type`"),
    ('{"feedback_id":"f1","created_at":5}', "invalid type: integer `5`, expected an RFC 3339 formatted date"),
    ('{"feedback_id":"f1","created_at":"+10000-01-01T00:00:00Z"}', "input is out of range"),
    ('{"feedback_id":"f1","created_at":"0000-01-01T00:00:00+00:01"}', "input is out of range"),
    ("null", "invalid type: null, expected struct FeedbackMapping"),
]


def test_malformed_mappings_are_value_errors(e):
    for text, message in MALFORMED_MAPPINGS_ARE_VALUE_ERRORS_CASES:
        with pytest.raises(ValueError) as err:
            e.feedback_record(text)
        assert str(err.value).startswith("FeedbackMapping decode: " + message), str(err.value)
        assert e.feedback_list("{}", 10) == "[]"


REFUSED_MAPPINGS_STORE_NOTHING_CASES = [
    ({"feedback_id": ""}, q.Permanent, "invalid argument: feedback_id required"),
    ({"feedback_type": "a\u0000"}, q.Permanent, "invalid argument: feedback mapping contains U+0000"),
    ({"target_thought_id": "no-such-thought"}, q.Conflict, None),
]


def test_refused_mappings_store_nothing(db, e):
    for over, exc, message in REFUSED_MAPPINGS_STORE_NOTHING_CASES:
        with pytest.raises(exc) as err:
            record(e, **over)
        if message:
            assert str(err.value) == message
        else:
            step = "record_feedback insert FK: " if db.kind == "sqlite" else "record_feedback commit FK: "
            assert str(err.value).startswith("conflict: " + step)
        assert e.feedback_list("{}", 10) == "[]", over
    assert record(e, target_thought_id=None)["outcome"] == "stored"


def test_listings(db, e):
    db.task_and_thought("t2", "th2")
    rows = [("9", "2026-01-02T03:04:05Z", "m1", "praise", "th1"),
            ("10", "2026-01-02T03:04:05Z", "m1", "praise", "th2"),
            ("b", "2026-01-02T03:04:06Z", "m2", "blame", "th1"),
            ("c", "2026-01-02T03:04:07Z", "m2", None, None),
            ("d", "2026-01-02T03:04:08Z", None, "praise", "th1")]
    for fid, at, source, kind, thought in rows:
        record(e, feedback_id=fid, created_at=at, source_message_id=source, feedback_type=kind,
               target_thought_id=thought)
    cases = [
        ({}, 100, ["d", "c", "b", "9", "10"]),
        ([], 2, ["d", "c"]),
        ({"source_message_id": "m1"}, 100, ["9", "10"]),
        ({"source_message_id": None, "target_thought_id": "th2"}, 100, ["d", "c", "b", "9", "10"]),
        ({"feedback_type": "praise", "created_after": "2026-01-02T03:04:05Z"}, 100, ["d", "9", "10"]),
        (["m2", None, "2026-01-02T05:04:07+02:00"], 100, ["c"]),
        ({"created_before": "2026-01-02T03:04:06Z"}, 100, ["b", "9", "10"]),
        ({"created_after": "2026-01-02T03:04:06Z", "created_before": "2026-01-02T03:04:06Z"}, 100, ["b"]),
        ({"created_after": "2026-01-02T03:04:07Z", "created_before": "2026-01-02T03:04:06Z"}, 100, []),
        ({"feedback_type": ""}, 10000, []),
        ({"Feedback_Type": "blame"}, 1, ["d"]),
    ]
    for filt, limit, want in cases:
        assert ids(e.feedback_list(json.dumps(filt), limit)) == want, filt
    assert ids(e.feedback_list_for_thought("th1", 10)) == ["d", "b", "9"]
    assert ids(e.feedback_list_for_thought(thought_id="th1", limit=1)) == ["d"]
    assert ids(e.feedback_list_for_thought("th2", 10000)) == ["10"]
    assert e.feedback_list_for_thought("missing", 10) == "[]"


REFUSED_LISTINGS_CASES = [
    (lambda e: e.feedback_list("{}", 0), q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    (lambda e: e.feedback_list("{}", 10001), q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    (lambda e: e.feedback_list("{}", 2 ** 63), OverflowError, None),
    (lambda e: e.feedback_list("[null,null,null,null,null]", 0), ValueError, "FeedbackFilter decode: trailing characters"),
    (lambda e: e.feedback_list('{"created_after":"2026-01-02"}', 10), ValueError,
     "FeedbackFilter decode: premature end of input"),
    (lambda e: e.feedback_list('{"created_before":"-0001-01-01T00:00:00Z"}', 10), ValueError,
     "FeedbackFilter decode: input is out of range"),
    (lambda e: e.feedback_list('"x"', 10), ValueError, 'FeedbackFilter decode: invalid type: string "x"'),
    (lambda e: e.feedback_list('{"feedback_type":"a\\u0000"}', 10), q.Permanent,
     "invalid argument: feedback filter contains U+0000"),
    (lambda e: e.feedback_list_for_thought("", 0), q.Permanent, "invalid argument: thought_id required"),
    (lambda e: e.feedback_list_for_thought("th1", 10001), q.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    (lambda e: e.feedback_list_for_thought("th\u0000", 1), q.Permanent, "invalid argument: thought_id contains U+0000"),
]


def test_refused_listings(e):
    for call, exc, message in REFUSED_LISTINGS_CASES:
        with pytest.raises(exc) as err:
            call(e)
        if message:
            assert str(err.value).startswith(message)


@pytest.mark.parametrize("op, call", [
    ("list_feedback", lambda e: e.feedback_list("{}", 10)),
    ("list_feedback_for_thought", lambda e: e.feedback_list_for_thought("th1", 10)),
])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_listing_failure_names_its_step(db, op, call, step, warm):
    # Both listings are prepared afresh for every call: one that ran before its table was renamed
    # under the open engine ("warm") still fails where it is prepared.
    e = db.engine
    if warm:
        call(e)
    break_for(db, db.table("feedback_mappings"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        call(e)
    assert str(err.value).startswith(f"backend: {step_name(db, op, step)}: "), str(err.value)

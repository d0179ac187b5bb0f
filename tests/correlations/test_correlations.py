"""The correlation store on both backends: write-once recording, lookup, status updates and the
keyset query, with the same answers and errors on each."""
import json
import threading

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"
REQUIRED = {"correlation_id": "c1", "service_type": "llm", "handler_name": "h", "action_type": "call",
            "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}


def corr(**over):
    base = dict(REQUIRED)
    base.update(over)
    return base


def record(e, **over):
    assert e.correlation_record(json.dumps(corr(**over))) is None


def get(e, cid="c1"):
    text = e.correlation_get(cid)
    return None if text is None else json.loads(text)


def count(db):
    return int(db.sql(f"SELECT count(*) FROM {db.table('service_correlations')}")[0][0])


def test_required_members_only_read_with_defaults(db):
    e = db.engine()
    record(e)
    assert e.correlation_get("c1") == (
        '{"correlation_id":"c1","service_type":"llm","handler_name":"h","action_type":"call","status":"pending",'
        '"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z",'
        '"correlation_type":"service_interaction","retention_policy":"raw","agent_occurrence_id":"occ"}')
    assert e.correlation_get("C1") is None and e.correlation_get(" ") is None


@pytest.mark.parametrize("value", [0.1, 3.5e38, -2.5, 3, 1.7976931348623157e308, 5e-324])
def test_metric_value_reads_back_unchanged(db, value):
    e = db.engine()
    record(e, correlation_type="metric", metric_name="m", metric_value=value, timestamp=T0)
    assert get(e)["metric_value"] == float(value)
    page = json.loads(e.correlation_query('{"metric_name":"m"}', None, 5))
    assert page["items"][0]["metric_value"] == float(value)


def test_values_come_back_exactly(db):
    e = db.engine()
    text = json.dumps(corr(status="active", correlation_type="trace", trace_id="tr", span_id="s", parent_span_id="p",
                           log_level="", retention_policy="summary", created_at="2024-05-01 10:00:00.123456789+02:00",
                           timestamp="2024-05-01t10:00:00 utc", request_data={}, tags="t"))
    text = text[:-1] + ',"response_data":{"b":1,"a":2.50,"n":123456789012345678901234567890}}'
    e.correlation_record(text + "\n\t ")
    raw = e.correlation_get("c1")
    assert '"response_data":{"a":2.50,"b":1,"n":123456789012345678901234567890}' in raw
    c = json.loads(raw)
    assert (c["created_at"], c["timestamp"], c["request_data"], c["tags"], c["log_level"]) == \
        ("2024-05-01T08:00:00.123456Z", "2024-05-01T10:00:00Z", {}, "t", "")
    assert list(c)[:6] == ["correlation_id", "service_type", "handler_name", "action_type", "request_data",
                           "response_data"]


def test_the_positional_form_holds_all_twenty_values(db):
    e = db.engine()
    e.correlation_record('["c1","s","h","a",null,[1],"active","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",'
                         '"log",null,null,null,"warn",null,null,null,null,"raw","occ"]')
    c = get(e)
    assert (c["response_data"], c["status"], c["log_level"], c["agent_occurrence_id"]) == ([1], "active", "warn", "occ")
    with pytest.raises(ValueError) as err:
        e.correlation_record('["c2","s","h","a",null,null,"pending","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"]')
    assert "invalid length 9, expected struct Correlation with 20 elements" in str(err.value)


@pytest.mark.parametrize("over", [
    {"status": {"completed": None}},
    {"correlation_type": {"metric": None}, "metric_name": "m"},
    {"retention_policy": {"retained_indefinitely": None}},
    {"status": {"failed": None}, "correlation_type": {"log": None}, "retention_policy": {"summary": None}},
])
def test_the_vocabularies_read_the_one_member_object_form(db, over):
    e = db.engine()
    record(e, **over)
    c = get(e)
    for key, value in over.items():
        # Written back as the plain word.
        assert c[key] == (next(iter(value)) if isinstance(value, dict) else value)


def test_recording_is_write_once(db):
    e = db.engine()
    record(e, status="active")
    record(e, status="failed", service_type="other", updated_at="2030-01-01T00:00:00Z")
    c = get(e)
    assert (c["status"], c["service_type"], c["updated_at"]) == ("active", "llm", T0)
    results = []
    start = threading.Barrier(8)

    def race(i):
        start.wait()
        e.correlation_record(json.dumps(corr(correlation_id="race", handler_name=f"h{i}")))
        results.append(i)

    threads = [threading.Thread(target=race, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(results) == 8 and count(db) == 2


@pytest.mark.parametrize("over,message", [
    ({"correlation_id": ""}, "correlation_id required"),
    ({"service_type": "", "action_type": ""}, "service_type required"),
    ({"handler_name": ""}, "handler_name required"),
    ({"action_type": ""}, "action_type required"),
    ({"agent_occurrence_id": ""}, "agent_occurrence_id required"),
    ({"trace_id": "a\u0000"}, "correlation contains U+0000"),
    ({"tags": {"k\u0000": 1}}, "correlation contains U+0000"),
    ({"correlation_id": "x" * 513}, "correlation_id is longer than 512 bytes (got 513)"),
])
def test_recording_refusals_write_nothing(db, over, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        record(e, **over)
    assert str(err.value) == "invalid argument: " + message
    assert count(db) == 0


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "missing field `correlation_id`"),
    (json.dumps({k: v for k, v in REQUIRED.items() if k not in ("service_type", "created_at")}),
     "missing field `service_type`"),
    (json.dumps({k: v for k, v in REQUIRED.items() if k != "agent_occurrence_id"}),
     "missing field `agent_occurrence_id`"),
    (json.dumps(corr(status=None)), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(status=1)), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(status={"done": None})), "unknown variant `done`, expected one of `pending`, `active`, "
     "`completed`, `failed`, `cancelled`"),
    (json.dumps(corr(status={"active": 1})), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(status={"completed": 1})), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(correlation_type={})), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(retention_policy={"raw": None, "summary": None})),
     "Correlation decode: expected value at line 1"),
    (json.dumps(corr(correlation_type=["metric"])), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(retention_policy=False)), "Correlation decode: expected value at line 1"),
    (json.dumps(corr(status="Active")), "unknown variant `Active`, expected one of `pending`, `active`, "
     "`completed`, `failed`, `cancelled`"),
    (json.dumps(corr(correlation_type="Metric")), "expected one of `service_interaction`, `metric`, `trace`, `log`"),
    (json.dumps(corr(retention_policy="none")), "expected one of `raw`, `aggregated`, `summary`, "
     "`retained_indefinitely`"),
    (json.dumps(corr(metric_value="3")), "invalid type: string \"3\""),
    (json.dumps(corr(created_at="2024-05-01")), "premature end of input"),
    (json.dumps(corr(created_at="9999-12-31T23:30:00-01:00")), "input is out of range"),
    (json.dumps(corr(updated_at="0000-01-01T00:30:00+01:00")), "input is out of range"),
    ('["c1","s","h","a"]', "invalid length 4, expected struct Correlation with 20 elements"),
    ("5", "invalid type: integer `5`, expected struct Correlation"),
    (json.dumps(corr()) + "x", "trailing characters"),
    (json.dumps(corr())[:-1] + ',"tags":' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded"),
])
def test_correlation_json_refusals(db, text, message):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.correlation_record(text)
    assert str(err.value).startswith("Correlation decode: ")
    assert message in str(err.value)
    assert count(db) == 0


def test_get_refusals_and_a_stored_word_outside_the_vocabulary(db):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.correlation_get("")
    assert str(err.value) == "invalid argument: correlation_id required"
    record(e)
    db.sql_past_checks("service_correlations", "service_correlations_status_check",
                       f"UPDATE {db.table('service_correlations')} SET status = 'Pending'")
    with pytest.raises(q.Transient) as err:
        e.correlation_get("c1")
    assert str(err.value) == "backend: unknown status: Pending"


@pytest.mark.parametrize("response,expect", [
    (None, {"keep": 1}), ("null", None), ("{}", {}), ('"s"', "s"), ("[1, 2.50]", [1, 2.5]),
])
def test_update_status_replaces_the_response_only_when_given(db, response, expect):
    e = db.engine()
    record(e, status="completed", response_data={"keep": 1}, request_data={"r": 1})
    assert e.correlation_update_status("c1", "pending", response) is True
    raw = e.correlation_get("c1")
    c = json.loads(raw)
    assert c["status"] == "pending" and c["updated_at"] > T0 and c["request_data"] == {"r": 1}
    if expect is None:
        assert '"response_data":null' in raw
    else:
        assert c["response_data"] == expect
    assert e.correlation_update_status("nope", "active", None) is False


def test_update_status_refusals(db):
    e = db.engine()
    record(e)
    for text in ("Active", " active", ""):
        with pytest.raises(ValueError) as err:
            e.correlation_update_status("c1", text, None)
        assert str(err.value) == "unknown CorrelationStatus: " + text
    for text, message in (("", "EOF while parsing a value"), ('{"a":', "EOF while parsing"),
                          ("[" * 128 + "]" * 128, "recursion limit exceeded"), ("1 2", "trailing characters")):
        with pytest.raises(ValueError) as err:
            e.correlation_update_status("c1", "active", text)
        assert str(err.value).startswith("response_data_json decode: " + message)
    with pytest.raises(q.Permanent) as err:
        e.correlation_update_status("", "active", '"x\\u0000"')
    assert str(err.value) == "invalid argument: correlation_id required"
    with pytest.raises(q.Permanent) as err:
        e.correlation_update_status("c1", "active", '"x\\u0000"')
    assert str(err.value) == "invalid argument: response_data contains U+0000"
    with pytest.raises(TypeError):
        e.correlation_update_status("c1", "active")
    assert get(e)["status"] == "pending"


def walk(e, filter_json, limit):
    ids, cursor = [], None
    while True:
        page = json.loads(e.correlation_query(filter_json, cursor, limit))
        ids += [c["correlation_id"] for c in page["items"]]
        if "next_cursor" not in page:
            return ids
        assert len(page["items"]) == limit
        cursor = json.dumps(page["next_cursor"])


def test_query_pages_newest_first_through_ties(db):
    e = db.engine()
    times = ["2026-01-01T00:00:03Z", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z"]
    for i, cid in enumerate(["b", "a", "c", "e", "d", "B"]):
        record(e, correlation_id=cid, updated_at=times[i % 3], service_type="s1" if i % 2 else "s2",
               correlation_type="metric" if i < 3 else "log", metric_name="m" if i < 3 else None,
               timestamp=times[i % 3] if i < 3 else None)
    everything = ["e", "b", "c", "B", "d", "a"]
    for limit in (1, 2, 4, 6, 100):
        assert walk(e, "{}", limit) == everything
    assert walk(e, '{"service_type":"s1","correlation_type":"log"}', 1) == ["e", "B"]
    assert walk(e, '["s2", "metric"]', 1) == ["b", "c"]
    assert walk(e, '{"timestamp_after":"2026-01-01T02:00:02+02:00"}', 1) == ["b", "c"]
    assert walk(e, '{"updated_before":"2026-01-01T00:00:01Z","Status":"x"}', 1) == ["d", "a"]
    assert walk(e, '{"retention_policy":"raw","agent_occurrence_id":"occ"}', 5) == everything
    page = json.loads(e.correlation_query("{}", None, 6))
    assert page["next_cursor"] == {"version": "v1", "last_ts": "2026-01-01T00:00:01Z", "last_id": "a"}
    assert e.correlation_query("{}", json.dumps(page["next_cursor"]), 6) == '{"items":[]}'


@pytest.mark.parametrize("filter_json,cursor_json,limit,exc,message", [
    ("{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", None, -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ("{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}', 5, q.Permanent,
     "invalid argument: CorrelationCursor version v2 unsupported"),
    ("{}", '["V1","2026-01-01T00:00:00Z","x"]', 5, q.Permanent,
     "invalid argument: CorrelationCursor version V1 unsupported"),
    ("null", None, 0, ValueError, "CorrelationFilter decode: invalid type: null, expected struct CorrelationFilter"),
    ('{"trace_id":"a","trace_id":null}', None, 5, ValueError, "CorrelationFilter decode: duplicate field `trace_id`"),
    ('{"correlation_type":"span"}', None, 5, ValueError, "CorrelationFilter decode: unknown variant `span`"),
    ('{"updated_after":"2026-01-01"}', None, 5, ValueError, "CorrelationFilter decode: premature end of input"),
    ('{"metric_name":"\\u0000"}', None, 5, q.Permanent,
     "invalid argument: correlation query argument contains U+0000"),
    ("{}", "{}", 5, ValueError, "CorrelationCursor decode: missing field `version`"),
    ("{}", '{"version":"v1","last_ts":null,"last_id":"x"}', 5, ValueError, "CorrelationCursor decode: invalid type"),
    ("{}", '["v1"]', 5, ValueError,
     "CorrelationCursor decode: invalid length 1, expected struct CorrelationCursor with 3 elements"),
])
def test_query_refusals(db, filter_json, cursor_json, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.correlation_query(filter_json, cursor_json, limit)
    assert str(err.value).startswith(message)
    with pytest.raises(OverflowError):
        e.correlation_query("{}", None, 2 ** 63)


@pytest.mark.parametrize("created,metric,expect", [
    ("2024-05-01 10:00:00", "3", ("2024-05-01T10:00:00Z", 3.0)),
    ("2024-05-01T12:00:00.5+02:00", "3.5", ("2024-05-01T10:00:00.500Z", 3.5)),
    ("2024-05-01T10:00:00", "1", "datetime parse: "),
    ("2024-05-01T10:00:00Z", "'abc'", "decode metric_value: "),
])
def test_rows_written_by_another_writer(db, created, metric, expect):
    e = db.engine()
    if db.kind == "postgres":
        if "T" not in created:
            created += "+00"
        elif not created.endswith(("Z", "+02:00")):
            pytest.skip("PostgreSQL reads a time without a zone in its session's zone; no stored text to test")
        if metric.startswith("'"):
            pytest.skip("PostgreSQL refuses a text in a float column")
    db.sql(f"INSERT INTO {db.table('service_correlations')} (correlation_id, service_type, handler_name, action_type, "
           f"created_at, updated_at, metric_value) VALUES ('c1', 's', 'h', 'a', $1, $1, {metric})", created)
    if isinstance(expect, tuple):
        c = get(e)
        assert (c["created_at"], c["metric_value"]) == expect
        assert json.loads(e.correlation_query("{}", None, 5))["items"] == [c]
    else:
        for call in (lambda: e.correlation_get("c1"), lambda: e.correlation_query("{}", None, 5)):
            with pytest.raises(q.Transient) as err:
                call()
            assert str(err.value).startswith("backend: " + expect)


# Each step of the keyset query names itself when it fails (SQLite: preparing, stepping to a row;
# PostgreSQL: the statement). The query is prepared afresh for every call: one that ran before its
# table was renamed under the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_query_failure_names_its_step(db, step, warm):
    e = db.engine()
    if warm:
        e.correlation_query("{}", None, 10)
    break_for(db, db.table("service_correlations"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.correlation_query("{}", None, 10)
    assert str(err.value).startswith(f"backend: {step_name(db, 'query_correlations', step)}: "), str(err.value)

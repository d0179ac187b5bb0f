"""The incident store on both backends: recording with correlation-key folding, the state
machine, the tenant listing and the key lookup, with the same answers and errors on each."""
import json
import re
import threading

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

ID1 = "0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5d"
ID2 = "1c8f7b7f-3a2e-4d4b-8e63-4f9a2b3c5d6e"
T0 = "2026-01-02T03:04:05Z"
SIX_DIGIT_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def incident(**over):
    base = {"incident_id": ID1, "tenant_id": "t1", "severity": "error", "category": "db", "title": "down",
            "correlation_keys": ["k1"], "state": "open", "first_seen_at": T0, "last_seen_at": T0, "occurrences": 1}
    base.update(over)
    return base


def record(e, **over):
    return e.incident_record(json.dumps(incident(**over)))


def listing(e, tenant="t1", limit=100, cursor=None, **filt):
    return json.loads(e.incident_list(json.dumps({"tenant_id": tenant, **filt}), cursor, limit))


def items(e, tenant="t1", **filt):
    return listing(e, tenant, **filt)["items"]


def count(db):
    return int(db.sql(f"SELECT count(*) FROM {db.table('incident_records')}")[0][0])


def uid(n):
    return f"00000000-0000-4000-8000-{n:012x}"


# ---- recording ------------------------------------------------------------------------------------

def test_record_inserts_then_folds_matching_reports(db):
    e = db.engine()
    assert record(e, description="first") == ID1
    # Shares k1 (beside a new key), same tenant and category: folded into ID1, nothing else written.
    assert record(e, incident_id=ID2, correlation_keys=["zz", "k1"], title="other", severity="low") == ID1
    (row,) = items(e)
    assert (row["occurrences"], row["title"], row["severity"], row["description"]) == (2, "down", "error", "first")
    assert row["last_seen_at"] > T0 and row["first_seen_at"] == T0
    if db.kind == "sqlite":
        (raw,) = db.sql(f"SELECT last_seen_at FROM {db.table('incident_records')}")[0]
        assert SIX_DIGIT_Z.match(raw), raw
    # Another category, another tenant, or no keys: a new row each.
    assert record(e, incident_id=uid(1), category="net") == uid(1)
    assert record(e, incident_id=uid(2), tenant_id="t2") == uid(2)
    assert record(e, incident_id=uid(3), correlation_keys=[]) == uid(3)
    assert count(db) == 4


def test_recurring_and_closed_incidents_never_absorb_a_report(db):
    e = db.engine()
    assert record(e, state="recurring") == ID1
    assert record(e, incident_id=ID2) == ID2
    e.incident_transition(json.dumps({"incident_id": ID2, "new_state": "closed", "resolution_notes": "x"}))
    assert record(e, incident_id=uid(9)) == uid(9)
    assert count(db) == 3


@pytest.mark.parametrize("spelling", [ID1.upper(), "{" + ID1 + "}", "urn:uuid:" + ID1, ID1.replace("-", "")])
def test_ids_of_any_spelling_are_kept_lower_case_hyphenated(db, spelling):
    e = db.engine()
    assert record(e, incident_id=spelling) == ID1
    assert items(e)[0]["incident_id"] == ID1
    assert record(e, incident_id=spelling, correlation_keys=["k1"]) == ID1  # folded, same id


@pytest.mark.parametrize("given,stored", [(0, 1), (-5, 1), (7, 7)])
def test_occurrences_below_one_are_stored_as_one(db, given, stored):
    e = db.engine()
    record(e, occurrences=given)
    assert items(e)[0]["occurrences"] == stored


def test_occurrences_saturate_at_the_largest_count(db):
    e = db.engine()
    record(e)
    db.sql(f"UPDATE {db.table('incident_records')} SET occurrences = 2147483646")
    for _ in range(3):
        assert record(e, incident_id=ID2) == ID1
    assert items(e)[0]["occurrences"] == 2147483647


def test_limits_of_the_keys_are_inclusive(db):
    e = db.engine()
    keys = [f"k{i}" for i in range(31)] + ["x" * 256]
    assert record(e, correlation_keys=keys) == ID1
    assert items(e)[0]["correlation_keys"] == keys


@pytest.mark.parametrize("over,exc,message", [
    ({"incident_id": "not-a-uuid", "tenant_id": ""}, q.Permanent, "invalid argument: incident_id parse: "),
    ({"incident_id": ""}, q.Permanent, "invalid argument: incident_id parse: "),
    ({"tenant_id": "", "category": ""}, q.Permanent, "invalid argument: tenant_id required"),
    ({"category": "", "title": ""}, q.Permanent, "invalid argument: category required"),
    ({"title": ""}, q.Permanent, "invalid argument: title required"),
    ({"state": "investigating"}, q.Permanent,
     "invalid argument: record_incident: initial state must be Open or Recurring, got Investigating"),
    ({"state": "resolved"}, q.Permanent,
     "invalid argument: record_incident: initial state must be Open or Recurring, got Resolved"),
    ({"correlation_keys": [f"k{i}" for i in range(33)]}, q.Permanent,
     "invalid argument: correlation_keys: 33 exceeds MAX_CORRELATION_KEYS=32"),
    ({"correlation_keys": ["a", "", "x" * 300]}, q.Permanent,
     "invalid argument: correlation_keys: empty strings not allowed"),
    ({"correlation_keys": ["a", "x" * 257]}, q.Permanent,
     "invalid argument: correlation_keys: one key is 257 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"),
    ({"tenant_id": "t" * 3000}, q.Permanent, "invalid argument: tenant_id is longer than 512 bytes (got 3000)"),
    ({"source_component": "s" * 513}, q.Permanent,
     "invalid argument: source_component is longer than 512 bytes (got 513)"),
    ({"filename": "f" * 3000}, q.Permanent, "invalid argument: filename is longer than 512 bytes (got 3000)"),
    ({"title": "a\u0000b"}, q.Permanent, "invalid argument: title contains U+0000"),
    ({"correlation_keys": ["k\u0000x"]}, q.Permanent, "invalid argument: correlation_keys contains U+0000"),
    ({"stack_trace": "\u0000"}, q.Permanent, "invalid argument: stack_trace contains U+0000"),
    ({"severity": "Info"}, ValueError, "Incident decode: unknown variant `Info`, expected one of `info`"),
    ({"state": "Open"}, ValueError, "Incident decode: unknown variant `Open`"),
    ({"severity": None}, ValueError, "Incident decode: expected value at line 1"),
    ({"severity": 3}, ValueError, "Incident decode: expected value at line 1"),
    ({"state": True}, ValueError, "Incident decode: expected value at line 1"),
    ({"state": ["open"]}, ValueError, "Incident decode: expected value at line 1"),
    ({"state": {"Open": None}}, ValueError, "Incident decode: unknown variant `Open`"),
    ({"state": {}}, ValueError, "Incident decode: expected value at line 1"),
    ({"state": {"open": 1}}, ValueError, "Incident decode: expected value at line 1"),
    ({"severity": {"info": None, "error": None}}, ValueError, "Incident decode: expected value at line 1"),
    ({"occurrences": 2 ** 31}, ValueError, "Incident decode: invalid value: integer `2147483648`, expected i32"),
    ({"title": None}, ValueError, "Incident decode: invalid type: null, expected a string"),
    ({"first_seen_at": "2026-01-02T03:04:05"}, ValueError, "Incident decode: premature end of input"),
    ({"first_seen_at": "9999-12-31T23:30:00-01:00"}, ValueError, "Incident decode: input is out of range"),
    ({"last_seen_at": "0000-01-01T00:30:00+01:00"}, ValueError, "Incident decode: input is out of range"),
])
def test_record_refusals_write_nothing(db, over, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        record(e, **over)
    assert str(err.value).startswith(message), str(err.value)
    assert count(db) == 0


@pytest.mark.parametrize("text,message", [
    ("{}", "Incident decode: missing field `incident_id` at line 1"),
    (json.dumps(incident()) + " x", "Incident decode: trailing characters at line 1"),
    (json.dumps({k: v for k, v in incident().items() if k not in ("state", "occurrences")}),
     "Incident decode: missing field `state`"),
    (json.dumps(incident())[:-1] + ',"title":"again"}', "Incident decode: duplicate field `title`"),
    (json.dumps([ID1, "t1", "error", "db", "x", None, [], "open", T0, T0, None, None]),
     "Incident decode: invalid length 12, expected struct Incident with 24 elements"),
])
def test_incident_json_refusals(db, text, message):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.incident_record(text)
    assert str(err.value).startswith(message), str(err.value)


def test_other_record_forms_read(db):
    e = db.engine()
    positional = [ID1, "t1", {"warning": None}, "db", "x", None, [], {"open": None}, "2025-03-01 10:00:00+02:00", T0, None,
                  None, 3]
    assert e.incident_record(json.dumps(positional) + " \n") == ID1
    (row,) = items(e)
    assert row == {"incident_id": ID1, "tenant_id": "t1", "severity": "warning", "category": "db", "title": "x",
                   "correlation_keys": [], "state": "open", "first_seen_at": "2025-03-01T08:00:00Z",
                   "last_seen_at": T0, "occurrences": 3}


def test_a_duplicate_id_is_the_callers_fault_on_both_backends(db):
    e = db.engine()
    record(e, correlation_keys=[])
    with pytest.raises(q.Permanent) as err:
        record(e, correlation_keys=[])
    assert str(err.value).startswith("invalid argument: record_incident insert: ")
    assert count(db) == 1


def test_concurrent_reports_of_one_new_problem_leave_one_incident(db):
    e = db.engine()
    results = []
    start = threading.Barrier(8)

    def report(n):
        start.wait()
        results.append(record(e, incident_id=uid(n), correlation_keys=["shared"]))

    threads = [threading.Thread(target=report, args=(n,)) for n in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(set(results)) == 1 and len(results) == 8
    (row,) = items(e)
    assert (row["incident_id"], row["occurrences"]) == (results[0], 8)


def _report_from_another_process(dsn, first, start, out):
    import quarn_dizoziz

    e = quarn_dizoziz.Engine(dsn, "k")
    start.wait()
    out.put([record(e, incident_id=uid(first + n), correlation_keys=["shared"]) for n in range(4)])


def test_reports_from_two_processes_leave_one_incident(db):
    if db.kind != "postgres":
        pytest.skip("one SQLite file is written by one engine process")
    import multiprocessing

    db.engine()
    ctx = multiprocessing.get_context("spawn")
    start, out = ctx.Barrier(2), ctx.Queue()
    procs = [ctx.Process(target=_report_from_another_process, args=(db.dsn, first, start, out)) for first in (0, 10)]
    for p in procs:
        p.start()
    results = out.get(timeout=120) + out.get(timeout=120)
    for p in procs:
        p.join()
    assert len(set(results)) == 1
    e = db.engine()
    (row,) = items(e)
    assert row["occurrences"] == 8


# ---- transitions ----------------------------------------------------------------------------------

def move(e, new_state, notes=None, incident_id=ID1):
    body = {"incident_id": incident_id, "new_state": new_state}
    if notes is not None:
        body["resolution_notes"] = notes
    return e.incident_transition(json.dumps(body))


@pytest.mark.parametrize("path,target,notes,refusal", [
    ([], "investigating", None, None),
    ([], "resolved", "fixed", None),
    ([], "closed", "", None),
    (["investigating"], "resolved", "n", None),
    ([("resolved", "n")], "closed", "n2", None),
    ("recurring", "investigating", None, None),
    ("recurring", "closed", "n", None),
    ([], "open", None, "Open \u2192 Open is not a legal forward transition"),
    ([], "recurring", None, "Open \u2192 Recurring is not a legal forward transition"),
    ("recurring", "open", None, "Recurring \u2192 Open is not a legal forward transition"),
    (["investigating"], "investigating", None, "Investigating \u2192 Investigating is not a legal forward transition"),
    ([("resolved", "n")], "investigating", None, "Resolved \u2192 Investigating is not a legal forward transition"),
    ([("closed", "n")], "resolved", "n", "Closed \u2192 Resolved is not a legal forward transition"),
])
def test_transition_matrix(db, path, target, notes, refusal):
    e = db.engine()
    record(e, state="recurring" if path == "recurring" else "open")
    for step in ([] if path == "recurring" else path):
        state, step_notes = step if isinstance(step, tuple) else (step, None)
        move(e, state, step_notes)
    before = items(e)[0]
    if refusal:
        with pytest.raises(q.Permanent) as err:
            move(e, target, notes)
        assert str(err.value) == "invalid transition: " + refusal
        assert items(e)[0] == before
    else:
        assert move(e, target, notes) is None
        assert items(e)[0]["state"] == target


def test_transition_effects_on_the_row(db):
    e = db.engine()
    record(e)
    move(e, "investigating", "ignored")
    row = items(e)[0]
    assert "resolution_notes" not in row and "resolved_at" not in row and row["last_seen_at"] > T0
    move(e, "resolved", "first fix")
    row = items(e)[0]
    assert row["resolved_at"] == row["last_seen_at"] and row["resolution_notes"] == "first fix"
    if db.kind == "sqlite":
        raw = db.sql(f"SELECT resolved_at, last_seen_at FROM {db.table('incident_records')}")[0]
        assert SIX_DIGIT_Z.match(raw[0]) and raw[0] == raw[1]
    move(e, "closed", "done")
    closed = items(e)[0]
    assert closed["resolved_at"] == row["resolved_at"] and closed["resolution_notes"] == "done"
    assert closed["state"] == "closed" and closed["last_seen_at"] >= row["last_seen_at"]


@pytest.mark.parametrize("text,exc,message", [
    ({"incident_id": "nope", "new_state": "resolved"}, q.Permanent,
     "invalid argument: resolution_notes required for transition to Resolved"),
    ({"incident_id": ID2, "new_state": "closed", "resolution_notes": None}, q.Permanent,
     "invalid argument: resolution_notes required for transition to Closed"),
    ({"incident_id": "", "new_state": "investigating"}, q.Permanent, "invalid argument: incident_id parse: "),
    ({"incident_id": ID2, "new_state": "investigating"}, q.NotFound, f"not found: incident_id {ID2}"),
    ({"incident_id": ID2.upper(), "new_state": "investigating"}, q.NotFound, f"not found: incident_id {ID2}"),
    ({"incident_id": ID1, "new_state": "resolved", "resolution_notes": "a\u0000"}, q.Permanent,
     "invalid argument: resolution_notes contains U+0000"),
    ({"incident_id": ID1, "new_state": "Resolved"}, ValueError, "IncidentTransition decode: unknown variant `Resolved`"),
    ({"new_state": "closed"}, ValueError, "IncidentTransition decode: missing field `incident_id`"),
    ([ID1], ValueError, "IncidentTransition decode: invalid length 1"),
    ([ID1, "investigating", None, "x"], ValueError, "IncidentTransition decode: trailing characters"),
])
def test_transition_refusals_change_nothing(db, text, exc, message):
    e = db.engine()
    record(e)
    before = items(e)
    with pytest.raises(exc) as err:
        e.incident_transition(json.dumps(text))
    assert str(err.value).startswith(message), str(err.value)
    assert items(e) == before


def test_transition_finds_an_incident_under_any_id_spelling(db):
    e = db.engine()
    record(e)
    assert e.incident_transition(json.dumps(["{" + ID1.upper() + "}", "investigating"])) is None
    assert items(e)[0]["state"] == "investigating"


def test_concurrent_resolutions_give_one_success_and_one_refusal(db):
    e = db.engine()
    record(e)
    outcomes = []
    start = threading.Barrier(2)

    def resolve():
        start.wait()
        try:
            move(e, "resolved", "fixed")
            outcomes.append("ok")
        except q.Permanent as err:
            outcomes.append(str(err))

    threads = [threading.Thread(target=resolve) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert sorted(outcomes) == ["invalid transition: Resolved \u2192 Resolved is not a legal forward transition", "ok"]


# ---- listing --------------------------------------------------------------------------------------

def test_listing_pages_newest_first_through_ties(db):
    e = db.engine()
    for n in range(5):
        record(e, incident_id=uid(n), correlation_keys=[], first_seen_at="2026-01-01T00:00:00Z" if n < 4 else T0)
    record(e, incident_id=uid(9), tenant_id="t2", correlation_keys=[])
    seen, cursor = [], None
    while True:
        page = json.loads(e.incident_list('{"tenant_id":"t1"}', cursor, 2))
        seen += [i["incident_id"] for i in page["items"]]
        if "next_cursor" not in page:
            assert len(page["items"]) < 2
            break
        assert page["next_cursor"]["version"] == "v1"
        cursor = json.dumps(page["next_cursor"])
    assert seen == [uid(4), uid(3), uid(2), uid(1), uid(0)]
    page = listing(e, limit=5)
    assert len(page["items"]) == 5 and "next_cursor" in page
    assert listing(e, cursor=json.dumps(page["next_cursor"])) == {"items": []}
    assert listing(e, tenant="nobody") == {"items": []}


def test_listing_filters(db):
    e = db.engine()
    record(e, incident_id=uid(1), correlation_keys=["a", "b"], severity="low", first_seen_at="2026-01-01T00:00:00Z")
    record(e, incident_id=uid(2), correlation_keys=["a"], category="net", first_seen_at="2026-01-02T00:00:00Z")
    record(e, incident_id=uid(3), correlation_keys=["b"], category="x", state="recurring", first_seen_at="2026-01-03T00:00:00Z")
    cases = [
        ({"state": "recurring"}, [3]),
        ({"state": {"open": None}}, [2, 1]),
        ({"severity": "low"}, [1]),
        ({"category": "net"}, [2]),
        ({"category": ""}, []),
        ({"has_correlation_keys": ["a", "b"]}, [1]),
        ({"has_correlation_keys": ["a", "a"]}, [2, 1]),
        ({"has_correlation_keys": []}, [3, 2, 1]),
        ({"first_seen_after": "2026-01-02T00:00:00Z"}, [3, 2]),
        ({"first_seen_before": "2026-01-02T01:00:00+01:00"}, [2, 1]),
        ({"first_seen_after": "2026-01-03T00:00:00Z", "first_seen_before": "2026-01-01T00:00:00Z"}, []),
    ]
    for filt, expect in cases:
        assert [i["incident_id"] for i in items(e, **filt)] == [uid(n) for n in expect], filt
    positional = json.loads(e.incident_list(json.dumps(["t1", "open", "error"]), None, 10))
    assert [i["incident_id"] for i in positional["items"]] == [uid(2)]


HELD = [f"key-{n}" for n in range(32)]  # as many keys as one incident may hold


@pytest.mark.parametrize("wanted,expect", [
    (HELD * 32, [1]),                                    # 1024 entries naming the held keys
    (HELD + [f"other-{n}" for n in range(968)], []),     # 1000 keys, most of them held by nobody
    ([f"other-{n}" for n in range(500)], []),
    (HELD[:1] * 40000, [2, 1]),                          # more entries than a statement may bind
    ([f"other-{n}" for n in range(40000)] + HELD, []),
])
def test_listing_by_a_long_key_list(db, wanted, expect):
    """A key list of any length the filter accepts is one condition: the page on either backend,
    never a statement too large to run."""
    e = db.engine()
    record(e, incident_id=uid(1), correlation_keys=HELD, first_seen_at="2026-01-01T00:00:00Z")
    record(e, incident_id=uid(2), correlation_keys=HELD[:1], category="net", first_seen_at="2026-01-02T00:00:00Z")
    record(e, incident_id=uid(3), correlation_keys=[], category="x", first_seen_at="2026-01-03T00:00:00Z")
    assert [i["incident_id"] for i in items(e, has_correlation_keys=wanted)] == [uid(n) for n in expect]
    page = listing(e, limit=1, has_correlation_keys=wanted)
    assert [i["incident_id"] for i in page["items"]] == [uid(n) for n in expect[:1]]


@pytest.mark.parametrize("filter_json,cursor_json,limit,exc,message", [
    ('{"tenant_id":""}', None, 0, q.Permanent, "invalid argument: tenant_id required (no cross-tenant reads)"),
    ('{"tenant_id":"t"}', None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ('{"tenant_id":"t"}', None, -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ('{"tenant_id":"t"}', None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ('{"tenant_id":"t"}', f'{{"version":"v2","last_ts":"{T0}","last_id":"{ID1}"}}', 0, q.Permanent,
     "invalid argument: limit must be in"),
    ('{"tenant_id":"t"}', f'{{"version":"v2","last_ts":"{T0}","last_id":"x"}}', 5, q.Permanent,
     "invalid argument: IncidentCursor version v2 unsupported"),
    ('{"tenant_id":"t"}', f'{{"version":"V1","last_ts":"{T0}","last_id":"{ID1}"}}', 5, q.Permanent,
     "invalid argument: IncidentCursor version V1 unsupported"),
    ('{"tenant_id":"t"}', f'{{"version":"v1","last_ts":"{T0}","last_id":"x"}}', 5, q.Permanent,
     "invalid argument: incident_id parse: "),
    ('{"tenant_id":"t\\u0000"}', None, 5, q.Permanent, "invalid argument: tenant_id contains U+0000"),
    ('{"tenant_id":"t","has_correlation_keys":["\\u0000"]}', None, 5, q.Permanent,
     "invalid argument: has_correlation_keys contains U+0000"),
    ("{}", None, 5, ValueError, "IncidentFilter decode: missing field `tenant_id`"),
    ("null", None, 5, ValueError, "IncidentFilter decode: invalid type: null, expected struct IncidentFilter"),
    ("[]", None, 5, ValueError, "IncidentFilter decode: invalid length 0, expected struct IncidentFilter with 7"),
    ('{"tenant_id":"t","has_correlation_keys":null}', None, 5, ValueError, "IncidentFilter decode: invalid type: null"),
    ('{"tenant_id":"t","state":"Open"}', None, 5, ValueError, "IncidentFilter decode: unknown variant `Open`"),
    ('{"tenant_id":"t","state":"in-progress"}', None, 5, ValueError,
     "IncidentFilter decode: unknown variant `in-progress`"),
    ('{"tenant_id":"t","tenant_id":"u"}', None, 5, ValueError, "IncidentFilter decode: duplicate field `tenant_id`"),
    ('{"tenant_id":"t","first_seen_after":"+10000-01-01T00:00:00Z"}', None, 5, ValueError,
     "IncidentFilter decode: input is out of range"),
    ("{}", "{}", 5, ValueError, "IncidentFilter decode: missing field `tenant_id`"),
    ('{"tenant_id":"t"}', "null", 5, ValueError, "IncidentCursor decode: invalid type: null"),
    ('{"tenant_id":"t"}', '{"version":1,"last_ts":"x","last_id":"y"}', 5, ValueError,
     "IncidentCursor decode: invalid type: integer `1`"),
    ('{"tenant_id":"t"}', '["v1","2026-01-01T00:00:00Z"]', 5, ValueError,
     "IncidentCursor decode: invalid length 2, expected struct IncidentCursor with 3 elements"),
])
def test_listing_refusals(db, filter_json, cursor_json, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.incident_list(filter_json, cursor_json, limit)
    assert str(err.value).startswith(message), str(err.value)


def test_listing_argument_conversion(db):
    e = db.engine()
    with pytest.raises(OverflowError):
        e.incident_list('{"tenant_id":"t"}', None, 2 ** 63)
    with pytest.raises(TypeError):
        e.incident_list('{"tenant_id":"t"}', limit=5)
    assert json.loads(e.incident_list(filter_json='{"tenant_id":"t"}', cursor_json=None, limit=10000)) == {"items": []}


@pytest.mark.parametrize("column,value,message", [
    ("state", "Open", "backend: unknown state: Open"),
    ("severity", "Medium", "backend: unknown severity: Medium"),
])
def test_a_stored_word_outside_the_vocabulary_fails_the_reads(db, column, value, message):
    e = db.engine()
    record(e)
    db.sql_past_checks("incident_records", f"incident_records_{column}_check",
                       f"UPDATE {db.table('incident_records')} SET {column} = $1", value)
    with pytest.raises(q.Transient) as err:
        items(e)
    assert str(err.value) == message
    with pytest.raises(q.Transient) as err:
        e.incident_correlate("t1", "k1")
    assert str(err.value) == message


# ---- key lookup -----------------------------------------------------------------------------------

def test_correlate_lists_the_tenants_incidents_naming_the_key(db):
    e = db.engine()
    record(e, incident_id=uid(1), correlation_keys=["K", "k", "k"], last_seen_at="2026-01-01T00:00:00Z")
    record(e, incident_id=uid(2), category="net", correlation_keys=["k"], last_seen_at="2026-01-03T00:00:00Z")
    record(e, incident_id=uid(3), category="x", correlation_keys=["kk"], last_seen_at="2026-01-04T00:00:00Z")
    record(e, incident_id=uid(4), tenant_id="t2", correlation_keys=["k"])
    move(e, "closed", "n", incident_id=uid(2))  # last seen now: first
    refs = json.loads(e.incident_correlate("t1", "k"))
    assert [r["incident_id"] for r in refs] == [uid(2), uid(1)]
    assert refs[1] == {"incident_id": uid(1), "severity": "error", "category": "db", "state": "open",
                       "last_seen_at": "2026-01-01T00:00:00Z"}
    assert refs[0]["state"] == "closed"
    assert e.incident_correlate("t1", "nothing") == "[]"
    # A report folded into uid(1) makes it the most recently seen after uid(5), ahead of uid(2).
    record(e, incident_id=uid(5), category="y", correlation_keys=["k"], last_seen_at="2099-01-01T00:00:00Z")
    assert record(e, incident_id=uid(6), correlation_keys=["k"]) == uid(1)
    assert [r["incident_id"] for r in json.loads(e.incident_correlate("t1", "k"))][:2] == [uid(5), uid(1)]


def test_key_lookups_follow_every_writer_of_the_table(db):
    """Rows another writer inserts, changes or deletes behind the engine's back are found, and no
    longer found, by their keys as the engine's own rows are; only text members are keys."""
    e = db.engine()
    table = db.table("incident_records")
    at = "2026-01-02T03:04:05.000000Z" if db.kind == "sqlite" else T0
    db.sql(f"INSERT INTO {table} (incident_id, tenant_id, severity, category, title, correlation_keys, state, "
           "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) VALUES ($1, 't1', 'error', 'db', 'x', $2, "
           "'open', $3, $3, 'h', $3)", uid(7), '["k1", 5, {"k2": 1}]', at)

    def found(key, tenant="t1"):
        return [r["incident_id"] for r in json.loads(e.incident_correlate(tenant, key))]

    assert (found("k1"), found("5"), found("k2"), found("k1", "t2")) == ([uid(7)], [], [], [])
    assert record(e, incident_id=uid(8), correlation_keys=["5", "k1"]) == uid(7)
    db.sql(f"UPDATE {table} SET correlation_keys = $1 WHERE incident_id = $2", '["k9"]', uid(7))
    assert (found("k1"), found("k9")) == ([], [uid(7)])
    assert record(e, incident_id=uid(9), correlation_keys=["k1"]) == uid(9)
    db.sql(f"DELETE FROM {table} WHERE incident_id = $1", uid(7))
    assert (found("k9"), found("k1")) == ([], [uid(9)])
    assert record(e, incident_id=uid(10), correlation_keys=["k9"]) == uid(10)


def test_the_fold_probe_follows_state_moves_of_every_writer(db):
    """An incident that another writer closes, reopens or moves stops or starts taking reports as
    the engine's own moves make it: only open and investigating incidents absorb a report."""
    e = db.engine()
    table = db.table("incident_records")
    late = "2099-01-01T00:00:00.000000Z" if db.kind == "sqlite" else "2099-01-01T00:00:00Z"

    def behind(assignments, n, *params):
        db.sql(f"UPDATE {table} SET {assignments} WHERE incident_id = ${len(params) + 1}", *params, uid(n))

    assert record(e, incident_id=uid(1)) == uid(1)
    behind("state = 'closed'", 1)
    assert record(e, incident_id=uid(2)) == uid(2)
    behind("state = 'investigating', last_seen_at = $1", 1, late)
    assert record(e, incident_id=uid(3)) == uid(1)
    behind("state = 'resolved'", 1)
    assert record(e, incident_id=uid(4)) == uid(2)
    behind("state = 'recurring'", 2)
    assert record(e, incident_id=uid(5)) == uid(5)
    behind("state = 'open', correlation_keys = $1", 1, '["k2"]')  # keys and state in one statement
    assert record(e, incident_id=uid(6), correlation_keys=["k2"]) == uid(1)
    assert record(e, incident_id=uid(7)) == uid(5)
    behind("state = 'open'", 5)
    assert record(e, incident_id=uid(8), correlation_keys=["k2", "k1"]) == uid(5)  # the one seen last
    assert count(db) == 3
    # Recorded recurring, then reopened by another writer: the next report folds into it.
    assert record(e, incident_id=uid(9), correlation_keys=["k3"], state="recurring") == uid(9)
    behind("state = 'open'", 9)
    assert record(e, incident_id=uid(10), correlation_keys=["k3"]) == uid(9)
    assert count(db) == 4


# The store as it was before the key rows said whether their incident is live: the key rows'
# triggers of that time, without the column, its index and the state trigger; the migration runs
# again at the next open, over the incidents stored so far.
BEFORE_LIVE_KEYS = {
    "sqlite": [
        "DROP TRIGGER incident_correlation_keys_state",
        "DROP TRIGGER incident_correlation_keys_insert",
        "DROP TRIGGER incident_correlation_keys_update",
        "DROP INDEX incident_correlation_keys_live",
        "ALTER TABLE quarnvorn_incident_correlation_keys DROP COLUMN live",
        "CREATE TRIGGER incident_correlation_keys_insert AFTER INSERT ON quarnvorn_incident_records BEGIN "
        "INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id) "
        "SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) "
        "THEN NEW.correlation_keys ELSE '[]' END) WHERE type = 'text'; END",
        "CREATE TRIGGER incident_correlation_keys_update AFTER UPDATE OF incident_id, tenant_id, correlation_keys "
        "ON quarnvorn_incident_records BEGIN DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id IN "
        "(OLD.incident_id, NEW.incident_id); INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, "
        "correlation_key, incident_id) SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id FROM json_each(CASE WHEN "
        "json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END) WHERE type = 'text'; END",
        "DELETE FROM quarn_dizoziz_schema_history WHERE version = 115",
    ],
    "postgres": [
        "DROP INDEX quarnvorn.incident_live_key_terms",
        "DROP FUNCTION quarnvorn.incident_live_key_terms",
        "DELETE FROM public.quarn_dizoziz_schema_history WHERE version = 115",
    ],
}


def test_incidents_stored_before_the_live_key_rows_fold_as_before_after_the_upgrade(db):
    e = db.engine()
    assert record(e, incident_id=uid(1), correlation_keys=["k1"]) == uid(1)
    assert record(e, incident_id=uid(2), correlation_keys=["k2"]) == uid(2)
    move(e, "investigating", incident_id=uid(2))
    assert record(e, incident_id=uid(3), correlation_keys=["k3"], state="recurring") == uid(3)
    assert record(e, incident_id=uid(4), correlation_keys=["k4"]) == uid(4)
    move(e, "closed", "done", incident_id=uid(4))
    e.close()
    q.reset_engine()
    for statement in BEFORE_LIVE_KEYS[db.kind]:
        db.sql(statement)
    e = db.engine()
    # The open and the investigating incident take reports; the closed one does not.
    assert [record(e, incident_id=uid(10 + n), correlation_keys=[f"k{n}"]) for n in (1, 2, 4)] == \
        [uid(1), uid(2), uid(14)]
    # And each follows its moves from here on, by another writer or the engine.
    db.sql(f"UPDATE {db.table('incident_records')} SET state = 'open' WHERE incident_id = $1", uid(3))
    assert record(e, incident_id=uid(13), correlation_keys=["k3"]) == uid(3)
    move(e, "resolved", "fixed", incident_id=uid(1))
    assert record(e, incident_id=uid(21), correlation_keys=["k1"]) == uid(21)
    assert count(db) == 6


@pytest.mark.parametrize("tenant,key,message", [
    ("", "", "invalid argument: tenant_id required"),
    ("t1", "", "invalid argument: key must be non-empty"),
    ("t1", "k\u0000", "invalid argument: key contains U+0000"),
])
def test_correlate_refusals(db, tenant, key, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.incident_correlate(tenant, key)
    assert str(err.value) == message
    with pytest.raises(TypeError):
        e.incident_correlate(1, "k")


def test_closed_engine_is_reported_before_argument_content(db):
    e = db.engine()
    e.close()
    for call in (lambda: e.incident_record("{"), lambda: e.incident_transition(""),
                 lambda: e.incident_list("", None, 0), lambda: e.incident_correlate("", "")):
        with pytest.raises(q.EngineClosed):
            call()


# Each step of the listing and of the key lookup names itself when it fails (SQLite: preparing,
# stepping to a row; PostgreSQL: the statement). Both are prepared afresh for every call: one that
# ran before its table was renamed under the open engine ("warm") still fails where it is prepared.
# (The SQLite lookup reads the key rows; PostgreSQL has none and reads the incidents.)
@pytest.mark.parametrize("op, tables, call", [
    ("list_incidents", ("incident_records", "incident_records"),
     lambda e: e.incident_list('{"tenant_id":"t1"}', None, 10)),
    ("correlate", ("incident_correlation_keys", "incident_records"), lambda e: e.incident_correlate("t1", "k")),
])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_read_failure_names_its_step(db, op, tables, call, step, warm):
    e = db.engine()
    if warm:
        call(e)
    break_for(db, db.table(tables[db.kind == "postgres"]), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        call(e)
    assert str(err.value).startswith(f"backend: {step_name(db, op, step)}: "), str(err.value)


# The store as it was before an incident's keys were read from any JSON shape: the key rows'
# triggers and the live terms of that time (an object's member values were its keys on SQLite, and
# only an array had live terms on PostgreSQL); the migration runs again at the next open, over the
# incidents stored so far.
BEFORE_KEYS_OF_ANY_SHAPE = {
    "sqlite": [
        "DROP TRIGGER incident_correlation_keys_insert",
        "DROP TRIGGER incident_correlation_keys_update",
        "CREATE TRIGGER incident_correlation_keys_insert AFTER INSERT ON quarnvorn_incident_records BEGIN "
        "INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live) "
        "SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id, NEW.state IN ('open', 'investigating') "
        "FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END) "
        "WHERE type = 'text'; END",
        "CREATE TRIGGER incident_correlation_keys_update AFTER UPDATE OF incident_id, tenant_id, correlation_keys "
        "ON quarnvorn_incident_records BEGIN DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id IN "
        "(OLD.incident_id, NEW.incident_id); INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, "
        "correlation_key, incident_id, live) SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id, "
        "NEW.state IN ('open', 'investigating') FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) "
        "THEN NEW.correlation_keys ELSE '[]' END) WHERE type = 'text'; END",
        "DELETE FROM quarn_dizoziz_schema_history WHERE version = 120",
    ],
    "postgres": [
        "CREATE OR REPLACE FUNCTION quarnvorn.incident_live_key_terms(tenant TEXT, state TEXT, keys JSONB) "
        "RETURNS TEXT[] LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE SET search_path = pg_catalog AS $$ "
        "SELECT ARRAY(SELECT octet_length(tenant)::text || ':' || tenant || (k #>> '{}') "
        "FROM jsonb_array_elements(CASE WHEN jsonb_typeof(keys) = 'array' THEN keys ELSE '[]'::jsonb END) AS k "
        "WHERE jsonb_typeof(k) = 'string' AND state IN ('open', 'investigating')); $$",
        "REINDEX INDEX quarnvorn.incident_live_key_terms",
        "DELETE FROM public.quarn_dizoziz_schema_history WHERE version = 120",
    ],
}


def set_keys(db, stored):
    db.sql(f"UPDATE {db.table('incident_records')} SET correlation_keys = $1" +
           ("" if db.kind == "sqlite" else "::jsonb"), stored)


def keys_set_by_another_writer(db, e, stored):
    assert record(e, correlation_keys=["seed"]) == ID1
    set_keys(db, stored)
    return e


def keys_inserted_by_another_writer(db, e, stored):
    at = "2026-01-02T03:04:05.000000Z" if db.kind == "sqlite" else T0
    db.sql(f"INSERT INTO {db.table('incident_records')} (incident_id, tenant_id, severity, category, title, "
           "correlation_keys, state, first_seen_at, last_seen_at, dizoziz_row_hash, created_at) VALUES ($1, 't1', "
           "'error', 'db', 'down', $2" + ("" if db.kind == "sqlite" else "::jsonb") + ", 'open', $3, $3, 'h', $3)",
           ID1, stored, at)
    return e


def keys_stored_before_the_upgrade(db, e, stored):
    assert record(e, correlation_keys=["seed"]) == ID1
    e.close()
    q.reset_engine()
    for statement in BEFORE_KEYS_OF_ANY_SHAPE[db.kind]:
        db.sql(statement)
    set_keys(db, stored)
    if db.kind == "postgres":
        # The live terms stored for the rows are read through their index alone: a table of a few
        # rows would otherwise be read whole, its terms computed afresh.
        db.sql("DO $$BEGIN EXECUTE format('ALTER DATABASE %I SET enable_seqscan = off', current_database()); END$$")
    return db.engine()


# Keys that another writer stored as an object or as a lone text are the keys the lookups find in
# them (an object's member names, the text itself; never an object's values, nor a member of
# another type): a report folds into the incident by those keys, and the key lookup finds it by the
# same ones, alike on both backends, whether the row was changed or inserted behind the engine's
# back, or stored before the store read keys of every shape.
@pytest.mark.parametrize("stored, keys, not_keys", [
    ('{"k1": "v1", "k2": 2}', ["k1", "k2"], ["v1", "2"]),
    ('"k1"', ["k1"], []),
    ('["k1", 1, {"a": "b"}]', ["k1"], ["1", "a", "b"]),
])
@pytest.mark.parametrize("writer", [keys_set_by_another_writer, keys_inserted_by_another_writer,
                                    keys_stored_before_the_upgrade], ids=["update", "insert", "upgrade"])
def test_keys_stored_in_another_shape_fold_and_correlate_alike(db, stored, keys, not_keys, writer):
    e = writer(db, db.engine(), stored)
    for n, key in enumerate(not_keys):
        assert json.loads(e.incident_correlate("t1", key)) == []
        assert record(e, incident_id=uid(10 + n), correlation_keys=[key]) == uid(10 + n)
    for n, key in enumerate(keys):
        assert [r["incident_id"] for r in json.loads(e.incident_correlate("t1", key))] == [ID1]
        assert record(e, incident_id=uid(20 + n), correlation_keys=[key, "fresh"]) == ID1
    assert db.sql(f"SELECT occurrences FROM {db.table('incident_records')} WHERE incident_id = $1", ID1) == \
        [(str(1 + len(keys)),)]

"""Detection events: hybrid-verified write-once admission and the newest-first listing, on both
backends alike."""
import json
import threading

import pytest
from step_failure import break_for, reread_schema



def detection_table(db):
    return "quarnvorn_derived_detection_events" if db.kind == "sqlite" else "quarnvorn_derived.detection_events"


def stored_count(db, detection_id):
    return int(db.sql(f"SELECT COUNT(*) FROM {detection_table(db)} WHERE detection_id = '{detection_id}'")[0][0])


def test_put_then_list_gives_the_record_in_its_written_form(producer, fresh_db):
    e = producer.event(ts="2026-03-01T14:00:00.123456789+02:00",
                       cohort_cell={"b": [1, 2], "a": 1e3, "a2": None},
                       conformity_payload=json.loads('{"score": 0.10}', parse_float=str))
    text = json.dumps(e).replace('"a": 1000.0', '"a": 1E3').replace('"score": "0.10"', '"score": 0.10')
    text = text.replace(e["detection_id"], "{" + e["detection_id"].upper() + "}")
    assert producer.put(text + " \t\r\n") is None
    listed = producer.engine.get_detection_events(None)
    assert '"cohort_cell":{"a":1E3,"a2":null,"b":[1,2]}' in listed
    assert '"conformity_payload":{"score":0.10}' in listed
    (got,) = json.loads(listed)
    assert got["detection_id"] == e["detection_id"]
    # Converted to UTC and cut to microseconds, as both backends keep it.
    assert got["ts"] == "2026-03-01T12:00:00.123456Z"
    for field in ("trace_id", "body_sha256", "detector", "severity", "conformity_variant", "vorn_core_version",
                  "rizuror_calibration_version", "canonical_bytes", "ed25519_sig", "ml_dsa_65_sig", "signing_key_id"):
        assert got[field] == e[field], field
    assert list(got) == list(e)
    assert stored_count(fresh_db, e["detection_id"]) == 1


@pytest.mark.parametrize("change, outcome", [
    ({}, None),
    ({"detector": "other", "severity": "critical", "ts": "2027-01-01T00:00:00Z"}, None),
    ({"canonical_bytes": "resigned"}, "derived_conflict"),
])
def test_a_second_put_of_one_id_is_decided_by_its_canonical_bytes(producer, fresh_db, change, outcome):
    first = producer.event()
    producer.put(first)
    again = dict(first, **change)
    if change.get("canonical_bytes") == "resigned":
        changed = bytes(first["canonical_bytes"][:-1]) + bytes([first["canonical_bytes"][-1] ^ 1])
        again = producer.event(canonical=changed, detection_id=first["detection_id"])
    if outcome is None:
        assert producer.put(again) is None
    else:
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            producer.put(again)
    (row,) = producer.list()
    assert row == dict(first)  # the first put's values stand
    assert stored_count(fresh_db, first["detection_id"]) == 1


def _bad(producer):
    e = producer.event()
    no_ts = {k: v for k, v in e.items() if k != "ts"}
    no_two = {k: v for k, v in e.items() if k not in ("trace_id", "ts")}
    return {
        "missing ts": (json.dumps(no_ts), ValueError, "DetectionEvent JSON decode: missing field `ts`"),
        "first missing named": (json.dumps(no_two), ValueError, "DetectionEvent JSON decode: missing field `trace_id`"),
        "duplicate": (json.dumps(e)[:-1] + ', "severity": "warning"}', ValueError,
                      "DetectionEvent JSON decode: duplicate field `severity`"),
        "Info": (json.dumps(dict(e, severity="Info")), ValueError, "DetectionEvent JSON decode: unknown variant `Info`"),
        "Info member": (json.dumps(dict(e, severity={"Info": None})), ValueError,
                        "DetectionEvent JSON decode: unknown variant `Info`, expected one of `info`, `warning`, `critical`"),
        "two members": (json.dumps(dict(e, severity={"info": None, "critical": None})), ValueError,
                        "DetectionEvent JSON decode: expected `}`"),
        "member value": (json.dumps(dict(e, conformity_variant={"numeric": 1})), ValueError,
                         "DetectionEvent JSON decode: invalid type: integer `1`, expected unit"),
        "hex bytes": (json.dumps(dict(e, body_sha256="00" * 32)), ValueError, "DetectionEvent JSON decode: invalid type"),
        "byte 256": (json.dumps(dict(e, body_sha256=[256] * 32)), ValueError, "DetectionEvent JSON decode: invalid value"),
        "version 2^31": (json.dumps(dict(e, rizuror_calibration_version=2 ** 31)), ValueError,
                         "DetectionEvent JSON decode: invalid value"),
        "version 3.0": (json.dumps(dict(e, rizuror_calibration_version=3.0)), ValueError,
                        "DetectionEvent JSON decode: invalid type"),
        "not a uuid": (json.dumps(dict(e, detection_id="x")), ValueError, "DetectionEvent JSON decode: UUID parsing failed"),
        "trailing": (json.dumps(e) + " x", ValueError, "DetectionEvent JSON decode: trailing characters"),
        "array of 14": (json.dumps(list(e.values())[:14]), ValueError, "DetectionEvent JSON decode: invalid length 14"),
        "nesting 128": (json.dumps(dict(e, conformity_payload=json.loads("[" * 127 + "]" * 127))), ValueError,
                        "DetectionEvent JSON decode: recursion limit exceeded"),
        "unknown key": (json.dumps(dict(e, signing_key_id="nobody")), ValueError, "verify_unknown_key"),
        "63-byte signature": (json.dumps(dict(e, ed25519_sig=e["ed25519_sig"][:63])), ValueError,
                              "verify_hybrid_invalid_length"),
        "bad signature": (json.dumps(dict(e, canonical_bytes=e["canonical_bytes"][:-1])), ValueError,
                          "verify_hybrid_crypto"),
        "31-byte body": (json.dumps(dict(e, body_sha256=list(range(31)))), ValueError, "derived_invalid_argument"),
        "U+0000": (json.dumps(dict(e, detector="a\u0000b")), ValueError, "derived_invalid_argument"),
        "U+0000 in json": (json.dumps(dict(e, cohort_cell={"k": "\u0000"})), ValueError, "derived_invalid_argument"),
        "empty canonical_bytes": (json.dumps(producer.event(canonical=b"", detection_id=e["detection_id"])),
                                  RuntimeError, "derived_backend"),
    }


BAD_CASES = ["missing ts", "first missing named", "duplicate", "Info", "Info member", "two members", "member value",
             "hex bytes", "byte 256", "version 2^31",
             "version 3.0", "not a uuid", "trailing", "array of 14", "nesting 128", "unknown key",
             "63-byte signature", "bad signature", "31-byte body", "U+0000", "U+0000 in json",
             "empty canonical_bytes"]


@pytest.mark.parametrize("case", BAD_CASES)
def test_a_refused_put_raises_its_kind_and_writes_nothing(producer, fresh_db, case):
    text, exc, message = _bad(producer)[case]
    with pytest.raises(exc) as info:
        producer.put(text)
    assert str(info.value).startswith(message), str(info.value)
    assert producer.list() == []
    assert int(fresh_db.sql(f"SELECT COUNT(*) FROM {detection_table(fresh_db)}")[0][0]) == 0


@pytest.mark.parametrize("field, form, read", [
    ("severity", {"critical": None}, "critical"),
    ("conformity_variant", {"unavailable": None}, "unavailable"),
])
def test_a_vocabulary_reads_in_its_one_member_object_form(producer, field, form, read):
    e = producer.event()
    assert producer.put(json.dumps(dict(e, **{field: form}))) is None
    (got,) = producer.list()
    assert got == dict(e, **{field: read})


def test_the_array_form_and_the_deepest_allowed_nesting_read(producer):
    e = producer.event(conformity_payload=json.loads("[" * 126 + "]" * 126))
    assert producer.put(json.dumps(list(e.values()))) is None
    (got,) = producer.list()
    assert got == e


def test_listing_filters_orders_and_caps(producer):
    ids = sorted(["00000000-0000-4000-8000-00000000000%d" % i for i in range(1, 5)])
    events = [
        producer.event(detection_id=ids[0], trace_id="t-a", detector="drift", ts="2026-03-01T10:00:00Z"),
        producer.event(detection_id=ids[1], trace_id="t-a", detector="spike", ts="2026-03-01T11:00:00Z"),
        producer.event(detection_id=ids[2], trace_id="t-b", detector="drift", ts="2026-03-01T11:00:00Z"),
        producer.event(detection_id=ids[3], trace_id="t-b", detector="drift", ts="2026-03-01T12:00:00.5Z"),
    ]
    for e in events:
        producer.put(e)

    def listed(f):
        return [r["detection_id"] for r in producer.list(f)]

    newest_first = [ids[3], ids[2], ids[1], ids[0]]  # equal instants: detection_id descending
    assert listed(None) == newest_first
    assert listed("{}") == newest_first
    assert listed('{"trace_id": null, "detector": null, "since": null, "other": [1]}') == newest_first
    assert listed('{"trace_id": "t-a"}') == [ids[1], ids[0]]
    assert listed('{"trace_id": "T-A"}') == []
    assert listed('{"detector": "drift"}') == [ids[3], ids[2], ids[0]]
    assert listed('{"trace_id": "t-b", "detector": "drift"}') == [ids[3], ids[2]]
    assert listed('{"since": "2026-03-01T11:00:00Z"}') == [ids[3], ids[2], ids[1]]
    assert listed('{"since": "2026-03-01T13:00:00+02:00"}') == [ids[3], ids[2], ids[1]]
    assert listed('{"since": "2026-03-01T12:00:00.5Z", "detector": "drift"}') == [ids[3]]
    assert listed('{"detector": "none"}') == []


def test_the_listing_answers_the_1000_newest_of_1001(producer):
    # One signed body serves every event: the signature covers canonical_bytes alone.
    template = producer.event()
    times = ["2026-03-01T%02d:%02d:%02dZ" % (i // 3600, i // 60 % 60, i % 60) for i in range(1001)]
    for i, ts in enumerate(times):
        producer.put(dict(template, detection_id="00000000-0000-4000-8000-%012d" % i, ts=ts))
    newest_first = ["00000000-0000-4000-8000-%012d" % i for i in range(1000, 0, -1)]
    for f in (None, '{"detector": "drift"}', '{"trace_id": "trace-1"}', '{"since": "2026-03-01T00:00:00Z"}'):
        assert [r["detection_id"] for r in producer.list(f)] == newest_first, f


@pytest.mark.parametrize("text, message", [
    ("[]", "invalid length 0, expected struct EventFilterJson with 3 elements at line 1 column 2"),
    ('["trace-1"]', "invalid length 1, expected struct EventFilterJson with 3 elements at line 1 column 11"),
    ('["trace-1",null]', "invalid length 2, expected struct EventFilterJson with 3 elements at line 1 column 16"),
    ('["trace-1",null,null,null]', "trailing characters at line 1 column 21"),
])
def test_the_array_form_holds_exactly_three_values(producer, text, message):
    with pytest.raises(ValueError) as info:
        producer.engine.get_detection_events(text)
    assert str(info.value) == "EventFilter JSON decode: " + message


def test_the_array_form_of_three_values_filters_as_the_object(producer):
    kept, other = producer.event(trace_id="t-a"), producer.event(trace_id="t-b")
    producer.put(kept)
    producer.put(other)
    assert producer.list('["t-a", null, null]') == producer.list('{"trace_id": "t-a"}') == [kept]


@pytest.mark.parametrize("text", ["null", "[1]", '{"since": "yesterday"}', '{"trace_id": 5}', "{} x",
                                  '{"detector": "a", "detector": "b"}'])
def test_a_filter_that_does_not_read_is_refused(producer, text):
    with pytest.raises(ValueError, match="^EventFilter JSON decode: "):
        producer.engine.get_detection_events(text)


def test_a_filter_holding_nul_is_refused(producer):
    with pytest.raises(ValueError, match="^derived_invalid_argument$"):
        producer.engine.get_detection_events('{"trace_id": "a\\u0000"}')


def test_an_erased_row_is_skipped_by_the_listing_and_refused_by_a_put(producer, fresh_db):
    kept, erased = producer.event(trace_id="keep"), producer.event(trace_id="gone")
    producer.put(kept)
    producer.put(erased)
    now = "2026-04-01T00:00:00+00:00"
    fresh_db.sql(f"UPDATE {detection_table(fresh_db)} SET trace_id = NULL, body_sha256 = NULL, "
                 f"canonical_bytes = NULL, erased_at = '{now}' WHERE detection_id = '{erased['detection_id']}'")
    assert [r["detection_id"] for r in producer.list()] == [kept["detection_id"]]
    assert producer.list('{"detector": "drift"}') == [kept]
    with pytest.raises(ValueError, match="^derived_conflict$"):
        producer.put(erased)
    rows = fresh_db.sql(f"SELECT trace_id, canonical_bytes FROM {detection_table(fresh_db)} "
                        f"WHERE detection_id = '{erased['detection_id']}'")
    assert rows == [(None, None)]


def test_concurrent_puts_of_one_id_store_one_row(producer, fresh_db):
    e = producer.event()
    errors = []

    def put():
        try:
            producer.put(e)
        except Exception as exc:  # noqa: BLE001 - every outcome is collected and checked below
            errors.append(exc)

    threads = [threading.Thread(target=put) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert stored_count(fresh_db, e["detection_id"]) == 1
    assert producer.list() == [e]


def test_a_stored_row_that_does_not_decode_fails_the_listing(producer, fresh_db):
    e = producer.event()
    producer.put(e)
    table = detection_table(fresh_db)
    if fresh_db.kind == "sqlite":
        # SQLite keeps any integer and any text: neither reads as the record's field.
        fresh_db.sql(f"UPDATE {table} SET rizuror_calibration_version = {2 ** 32 + 1}")
        with pytest.raises(RuntimeError, match="^derived_backend$"):
            producer.list()
        fresh_db.sql(f"UPDATE {table} SET rizuror_calibration_version = 7, ts = 'not a time'")
    else:
        fresh_db.sql(f"ALTER TABLE {table} DROP CONSTRAINT detection_events_severity_known")
        fresh_db.sql(f"UPDATE {table} SET severity = 'bogus'")
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        producer.list()


@pytest.mark.parametrize("spell", [str.upper, lambda s: "{" + s + "}", lambda s: "urn:uuid:" + s,
                                   lambda s: s.replace("-", "")])
def test_every_uuid_spelling_names_one_row_written_lower_case_hyphenated(producer, fresh_db, spell):
    e = producer.event()
    producer.put(dict(e, detection_id=spell(e["detection_id"])))
    assert producer.put(e) is None  # the kept spelling names the same row
    assert [r["detection_id"] for r in producer.list()] == [e["detection_id"]]
    assert stored_count(fresh_db, e["detection_id"]) == 1


# Each read of the derived store names its failed step in the logged error: SQLite's listings by
# their prepare and row steps, PostgreSQL's by the statement; the bundle reads by their operation
# on SQLite and by their statement on PostgreSQL.
EVENTS = ("quarnvorn_derived_detection_events", "quarnvorn_derived.detection_events")
EDGES = ("edge_detection_events", "quarnvorn.edge_detection_events")
BUNDLES = ("quarnvorn_derived_calibration_bundles", "quarnvorn_derived.calibration_bundles")


@pytest.mark.parametrize("table, step, call, sqlite_name, postgres_name", [
    (EVENTS, "prepare", lambda e: e.get_detection_events(None), "get_detection_events prepare",
     "select detection_events"),
    (EVENTS, "row", lambda e: e.get_detection_events(None), "get_detection_events row", "select detection_events"),
    (EDGES, "prepare", lambda e: e.get_edge_detection_events(None), "get_edge_detection_events prepare",
     "select edge_detection_events"),
    (EDGES, "row", lambda e: e.get_edge_detection_events(None), "get_edge_detection_events row",
     "select edge_detection_events"),
    (BUNDLES, "prepare", lambda e: e.get_current_calibration_bundle(), "get_current_calibration_bundle",
     "select current bundle"),
    (BUNDLES, "prepare", lambda e: e.get_calibration_bundle_by_version(1), "get_calibration_bundle_by_version",
     "select bundle by version"),
], ids=["events prepare", "events row", "edges prepare", "edges row", "current bundle", "bundle by version"])
def test_a_failed_read_names_its_step(producer, fresh_db, engine_log_records, table, step, call, sqlite_name,
                                      postgres_name):
    sqlite = fresh_db.kind == "sqlite"
    break_for(fresh_db, table[0] if sqlite else table[1], step)
    reread_schema(producer.engine)
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        call(producer.engine)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "derived error"]
    assert len(logged) == 1 and logged[0].startswith(f"backend: {sqlite_name if sqlite else postgres_name}: "), \
        logged


def _put_twice(producer):
    event = producer.event()
    producer.put(event)
    return lambda: producer.put(event)


def _put_bundle(producer):
    from test_calibration_bundles import Bundles
    bundles = Bundles(producer)
    bundle = bundles.bundle(3)
    return lambda: bundles.put(bundle)


# The read of a stored row that decides a put whose key is taken names its step: on SQLite the
# record's own conflict check, on PostgreSQL the one conflict check of both records. Its table has
# lost the column it reads while the insert still works.
@pytest.mark.parametrize("table, column, prepare, sqlite_name", [
    (EVENTS, "erased_at", _put_twice, "detection conflict check"),
    (BUNDLES, "canonical_bytes", _put_bundle, "bundle conflict check"),
], ids=["detection", "bundle"])
def test_a_failed_conflict_check_names_its_step(producer, fresh_db, engine_log_records, table, column, prepare,
                                                sqlite_name):
    sqlite = fresh_db.kind == "sqlite"
    put = prepare(producer)
    fresh_db.sql(f"ALTER TABLE {table[0] if sqlite else table[1]} RENAME COLUMN {column} TO {column}_moved")
    reread_schema(producer.engine)
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        put()
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "derived error"]
    missing = f"no such column: {column}" if sqlite else f'db error: ERROR: column "{column}" does not exist'
    assert logged == [f"backend: {sqlite_name if sqlite else 'conflict check'}: {missing}"]

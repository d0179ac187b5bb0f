"""Edge detection events: write-once admission decided by the producer's row hash, and the listing
ordered by tenant, time and id, on both backends alike."""
import base64
import json
import os
import threading
import uuid

import pytest


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def edge_table(db):
    return "edge_detection_events" if db.kind == "sqlite" else "quarnvorn.edge_detection_events"


def stored(db):
    return db.sql(f"SELECT detection_id, evidence FROM {edge_table(db)} ORDER BY detection_id")


class Edges:
    def __init__(self, producer):
        self.engine = producer.engine
        self.key_id = producer.key_id

    def event(self, **fields):
        e = {
            "detection_id": str(uuid.uuid4()), "tenant_id": "tenant-a", "detector_kind": "excessive_recursion",
            "subject_key_id": self.key_id, "observed_at": "2026-05-01T00:00:00Z", "evidence": {"depth": 12},
            "severity": "warn", "signature": "c2ln", "signing_key_id": "edge-key", "signature_verified": True,
            "dizoziz_row_hash": "hash-1",
        }
        e.update(fields)
        return e

    def put(self, event):
        return self.engine.put_edge_detection_event(event if isinstance(event, str) else json.dumps(event))

    def list(self, filter_json=None):
        return json.loads(self.engine.get_edge_detection_events(filter_json))

    def ids(self, filter_json=None):
        return [e["detection_id"] for e in self.list(filter_json)]


@pytest.fixture
def edges(producer):
    return Edges(producer)


def test_put_then_list_gives_the_record_in_its_written_form(edges):
    e = edges.event(observed_at="2026-05-01T02:00:00.5+02:00", evidence=None, signature_verified=False)
    text = json.dumps(dict(e, note="dropped")).replace(e["detection_id"], "urn:uuid:" + e["detection_id"].upper())
    assert edges.put(text) is None
    listed = edges.engine.get_edge_detection_events(None)
    assert listed == json.dumps([dict(e, observed_at="2026-05-01T00:00:00.500Z")], separators=(",", ":"))
    # The array form of the eleven values, and every spelling of the UUID, name the same event.
    assert edges.put(json.dumps(list(e.values()))) is None
    for spelled in (e["detection_id"].replace("-", ""), "{" + e["detection_id"] + "}", e["detection_id"].upper()):
        assert edges.put(dict(e, detection_id=spelled)) is None
    assert len(edges.list()) == 1


EVIDENCE = [
    ('{"b": 1E3, "a": [0.10, "x"]}', '{"a":[0.10,"x"],"b":1E3}'),
    ('"a string"', '"a string"'),
    ('[1, 2]', '[1,2]'),
    ('-0', '0'),
]


def test_evidence_comes_back_as_it_was_written(edges):
    for i, (evidence_text, written) in enumerate(EVIDENCE):
        e = edges.event(tenant_id=f"t{i}")
        edges.put(json.dumps(dict(e, evidence="@")).replace('"@"', evidence_text))
        assert f'"evidence":{written},' in edges.engine.get_edge_detection_events(f'{{"tenant_id": "t{i}"}}')


@pytest.mark.parametrize("change, outcome", [
    ({}, None),
    ({"evidence": {"other": True}, "severity": "block", "tenant_id": "tenant-z"}, None),
    ({"dizoziz_row_hash": "hash-2"}, "derived_conflict"),
    ({"dizoziz_row_hash": "HASH-1"}, "derived_conflict"),
])
def test_a_second_put_of_one_id_is_decided_by_its_row_hash(edges, fresh_db, change, outcome):
    first = edges.event()
    edges.put(first)
    again = dict(first, **change)
    # Another spelling of the same UUID names the same row.
    again["detection_id"] = "{" + first["detection_id"].upper() + "}"
    if outcome is None:
        assert edges.put(again) is None
    else:
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            edges.put(again)
    assert edges.list() == [first]  # the first put's values stand
    assert len(stored(fresh_db)) == 1


def _bad(edges):
    e = edges.event()
    no_hash = {k: v for k, v in e.items() if k != "dizoziz_row_hash"}
    no_two = {k: v for k, v in e.items() if k not in ("detection_id", "dizoziz_row_hash")}
    decode = "EdgeDetectionEvent JSON decode: "
    return {
        "missing hash": (json.dumps(no_hash), ValueError, decode + "missing field `dizoziz_row_hash`"),
        "first missing named": (json.dumps(no_two), ValueError, decode + "missing field `detection_id`"),
        "duplicate": (json.dumps(e)[:-1] + ', "tenant_id": "tenant-a"}', ValueError,
                      decode + "duplicate field `tenant_id`"),
        "verified as text": (json.dumps(dict(e, signature_verified="true")), ValueError, decode + "invalid type"),
        "signature null": (json.dumps(dict(e, signature=None)), ValueError, decode + "invalid type"),
        "array of 10": (json.dumps(list(e.values())[:10]), ValueError, decode + "invalid length 10"),
        "array of 12": (json.dumps(list(e.values()) + [1]), ValueError, decode + "trailing characters"),
        "bad time": (json.dumps(dict(e, observed_at="2026-05-01")), ValueError, decode),
        "nesting 128": (json.dumps(dict(e, evidence=json.loads("[" * 127 + "]" * 127))), ValueError,
                        decode + "recursion limit exceeded"),
        "empty text": ("  ", ValueError, decode + "EOF while parsing a value"),
        "not a uuid": (json.dumps(dict(e, detection_id="not-a-uuid")), ValueError, "derived_invalid_argument"),
        "U+0000": (json.dumps(dict(e, tenant_id="a\u0000b")), ValueError, "derived_invalid_argument"),
        "U+0000 in evidence": (json.dumps(dict(e, evidence={"k\u0000": 1})), ValueError, "derived_invalid_argument"),
        "kind outside": (json.dumps(dict(e, detector_kind="probe")), RuntimeError, "derived_backend"),
        "severity outside": (json.dumps(dict(e, severity="warning")), RuntimeError, "derived_backend"),
        "unknown subject": (json.dumps(dict(e, subject_key_id="nobody")), RuntimeError, "derived_backend"),
        # The tenant and the subject key are indexed: past 512 bytes they are refused before any SQL,
        # alike on both backends; a longer kind is outside the set, as any other.
        "tenant 513": (json.dumps(dict(e, tenant_id=random_text(513))), ValueError, "derived_invalid_argument"),
        "tenant 3000": (json.dumps(dict(e, tenant_id=random_text(3000))), ValueError, "derived_invalid_argument"),
        "subject 3000": (json.dumps(dict(e, subject_key_id=random_text(3000))), ValueError,
                         "derived_invalid_argument"),
        "kind 3000": (json.dumps(dict(e, detector_kind=random_text(3000))), RuntimeError, "derived_backend"),
    }


def test_a_refused_put_raises_its_kind_and_writes_nothing(edges, fresh_db):
    for case, (text, exc, message) in _bad(edges).items():
        with pytest.raises(exc) as info:
            edges.put(text)
        assert str(info.value).startswith(message), (case, str(info.value))
        assert stored(fresh_db) == [], case


def test_a_tenant_of_512_bytes_is_stored_and_a_longer_one_named(edges, caplog):
    tenant = random_text(510) + "\u00e9"
    edges.put(edges.event(tenant_id=tenant))
    assert [e["tenant_id"] for e in edges.list()] == [tenant]
    with caplog.at_level("WARNING"), pytest.raises(ValueError, match="^derived_invalid_argument$"):
        edges.put(edges.event(tenant_id=tenant + "x"))
    assert "tenant_id is longer than 512 bytes (got 513)" in caplog.text


def test_the_deepest_allowed_evidence_nesting_reads(edges):
    e = edges.event(evidence=json.loads("[" * 126 + "]" * 126))
    assert edges.put(e) is None
    assert edges.list() == [e]


def test_listing_filters_orders_and_limits(edges, producer):
    ids = ["00000000-0000-4000-8000-00000000000%d" % i for i in range(1, 7)]
    rows = [
        edges.event(detection_id=ids[5], tenant_id="b", observed_at="2026-05-01T09:00:00Z"),
        edges.event(detection_id=ids[4], tenant_id="a", observed_at="2026-05-01T12:00:00Z",
                    detector_kind="consent_gate_leak", signing_key_id=edges.key_id),
        edges.event(detection_id=ids[3], tenant_id="a", observed_at="2026-05-01T10:00:00.001Z"),
        edges.event(detection_id=ids[2], tenant_id="a", observed_at="2026-05-01T10:00:00Z"),
        edges.event(detection_id=ids[1], tenant_id="a", observed_at="2026-05-01T10:00:00Z"),
        edges.event(detection_id=ids[0], tenant_id="", observed_at="2026-05-02T00:00:00Z"),
    ]
    for r in rows:
        edges.put(r)
    in_order = [ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]]  # tenant bytewise, time, then id
    for f in (None, "{}", '{"tenant_id": null, "peer_key_id": null, "event_type": null, "recorded_after": null, '
                          '"limit": null, "severity": "warn"}', "[null, null, null, null, null]"):
        assert edges.ids(f) == in_order, f
    cases = [
        ('{"tenant_id": "a"}', [ids[1], ids[2], ids[3], ids[4]]),
        ('{"tenant_id": ""}', [ids[0]]),
        ('{"tenant_id": "A"}', []),
        ('{"event_type": "consent_gate_leak"}', [ids[4]]),
        ('{"event_type": "no_such_kind"}', []),
        ('{"peer_key_id": "%s"}' % edges.key_id, in_order),
        ('{"peer_key_id": "edge-key"}', []),  # signing_key_id is never matched
        ('{"recorded_after": "2026-05-01T10:00:00Z"}', [ids[0], ids[3], ids[4]]),
        ('{"recorded_after": "2026-05-01T12:00:00+02:00", "tenant_id": "a"}', [ids[3], ids[4]]),
        ('{"tenant_id": "a", "limit": 2}', [ids[1], ids[2]]),
        ('{"limit": 0}', []),
        ('{"limit": 18446744073709551615}', in_order),
        ('{"limit": 9223372036854775808}', in_order),
        ('["a", null, "excessive_recursion", null, 1]', [ids[1]]),
    ]
    for f, want in cases:
        assert edges.ids(f) == want, f


def test_a_filter_that_does_not_read_is_refused(edges):
    for text in ["null", "", " ", '{"limit": -1}', '{"limit": 2.5}', '{"limit": 1e3}', '{"limit": "5"}',
                 '{"limit": 18446744073709551616}', '{"recorded_after": "soon"}', '{"tenant_id": 5}',
                 '{"tenant_id": "a", "tenant_id": "a"}', "[null, null, null, null]",
                 "[null, null, null, null, null, null]", "{} x"]:
        with pytest.raises(ValueError, match="^EdgeEventFilter JSON decode: "):
            edges.engine.get_edge_detection_events(text)


@pytest.mark.parametrize("text, message", [
    ("[]", "invalid length 0, expected struct EdgeEventFilterJson with 5 elements at line 1 column 2"),
    ("[null]", "invalid length 1, expected struct EdgeEventFilterJson with 5 elements at line 1 column 6"),
    ('["a",null,null]', "invalid length 3, expected struct EdgeEventFilterJson with 5 elements at line 1 column 15"),
    ("[null,null,null,null]", "invalid length 4, expected struct EdgeEventFilterJson with 5 elements at line 1 column 21"),
])
def test_a_short_array_form_names_the_values_present(edges, text, message):
    with pytest.raises(ValueError) as info:
        edges.engine.get_edge_detection_events(text)
    assert str(info.value) == "EdgeEventFilter JSON decode: " + message


def test_the_default_limit_is_1000_of_1001(edges):
    ids = ["00000000-0000-4000-8000-%012d" % i for i in range(1001)]
    for i, detection_id in enumerate(ids):
        edges.put(edges.event(detection_id=detection_id,
                              observed_at="2026-05-01T%02d:%02d:%02dZ" % (i // 3600, i // 60 % 60, i % 60)))
    # Oldest first within the tenant: the default keeps the first 1000; a limit above it reaches all.
    for f, want in [(None, ids[:1000]), ('{"limit": null}', ids[:1000]), ('{"tenant_id": "tenant-a"}', ids[:1000]),
                    ('{"event_type": "excessive_recursion"}', ids[:1000]), ('{"limit": 1001}', ids),
                    ('{"limit": 1000}', ids[:1000])]:
        assert edges.ids(f) == want, f


def test_the_kind_and_severity_index_is_over_those_two_columns(edges, fresh_db):
    if fresh_db.kind == "sqlite":
        columns = fresh_db.sql("SELECT name FROM pragma_index_info('edge_detection_events_kind_severity') "
                               "ORDER BY seqno")
        assert columns == [("detector_kind",), ("severity",)]
    else:
        assert fresh_db.sql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'quarnvorn' "
                            "AND indexname = 'edge_detection_events_kind_severity'") == \
            [("CREATE INDEX edge_detection_events_kind_severity ON quarnvorn.edge_detection_events "
              "USING btree (detector_kind, severity)",)]


def test_a_filter_holding_nul_is_refused(edges):
    with pytest.raises(ValueError, match="^derived_invalid_argument$"):
        edges.engine.get_edge_detection_events('{"event_type": "a\\u0000"}')


def test_concurrent_puts_of_one_id_store_one_row(edges, fresh_db):
    e = edges.event()
    other = dict(e, dizoziz_row_hash="other")
    outcomes = []

    def put(event):
        try:
            outcomes.append(edges.put(event))
        except ValueError as exc:
            outcomes.append(str(exc))

    threads = [threading.Thread(target=put, args=(e if i % 2 else other,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(stored(fresh_db)) == 1
    (row,) = edges.list()
    winner = row["dizoziz_row_hash"]
    # Every put of the winning hash succeeded; every put of the other one was a conflict.
    assert sorted(map(str, outcomes)) == sorted(["None"] * 4 + ["derived_conflict"] * 4)
    assert winner in ("hash-1", "other")


@pytest.mark.parametrize("damage", ["time", "json", "null"])
def test_a_stored_row_that_does_not_decode_fails_the_listing(edges, fresh_db, damage):
    edges.put(edges.event())
    table = edge_table(fresh_db)
    if fresh_db.kind == "sqlite":
        # SQLite keeps any text: neither reads as the record's field, and a time never reads as "now".
        change = {"time": "observed_at = 'not a time'", "json": "evidence = '[1,'", "null": "signature = NULL"}
        if damage == "null":
            fresh_db.sql(f"UPDATE {table} SET detection_id = 'not-a-uuid'")
        else:
            fresh_db.sql(f"UPDATE {table} SET {change[damage]}")
    else:
        column = {"time": "observed_at", "json": "evidence", "null": "tenant_id"}[damage]
        fresh_db.sql(f"ALTER TABLE {table} ALTER COLUMN {column} DROP NOT NULL")
        fresh_db.sql(f"UPDATE {table} SET {column} = NULL")
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        edges.list()

"""The occurrence registry on both backends: registration and heartbeats against the host clock,
the live listing, deregistration, and the refusals that come before any database work."""
import json
from datetime import datetime, timedelta, timezone

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name


def parse(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


def rows(db, *columns):
    cols = ", ".join(columns)
    return db.sql(f"SELECT {cols} FROM {db.table('occurrence_registry')} ORDER BY occurrence_id")


def test_register_heartbeat_list_and_deregister(db):
    e = db.engine()
    before = datetime.now(timezone.utc)
    assert e.register_occurrence("occ-b", "agent", 60, '{"b": 1,  "a": 2, "a": 3}') is None
    e.register_occurrence("occ-a", "agent", 60)
    e.register_occurrence("occ-c", "agent", 60, "null")
    e.register_occurrence("occ-x", "other", 60)
    live = json.loads(e.list_live_occurrences("agent"))
    assert [r["occurrence_id"] for r in live] == ["occ-a", "occ-b", "occ-c"]
    a, b, c = live
    assert list(a) == ["occurrence_id", "identity", "registered_at", "last_heartbeat", "expires_at"]
    assert a["registered_at"] == a["last_heartbeat"]
    start = parse(a["registered_at"])
    assert before - timedelta(seconds=1) <= start <= datetime.now(timezone.utc)
    assert parse(a["expires_at"]) - start == timedelta(seconds=60)
    # Members in bytewise order, the last of a repeated key; a stored JSON null is a present null.
    assert '"metadata":{"a":3,"b":1}' in e.list_live_occurrences("agent")
    assert c["metadata"] is None and "metadata" in c
    # A heartbeat moves only last_heartbeat and expires_at, and may shorten the life.
    assert e.heartbeat_occurrence("occ-b", 5) is True
    (hb,) = [r for r in json.loads(e.list_live_occurrences("agent")) if r["occurrence_id"] == "occ-b"]
    assert hb["registered_at"] == b["registered_at"] and hb["metadata"] == {"a": 3, "b": 1}
    assert parse(hb["expires_at"]) - parse(hb["last_heartbeat"]) == timedelta(seconds=5)
    assert e.heartbeat_occurrence("never", 60) is False
    assert e.deregister_occurrence("occ-b") is True
    assert e.deregister_occurrence("occ-b") is False
    assert e.heartbeat_occurrence("occ-b", 60) is False
    assert [r["occurrence_id"] for r in json.loads(e.list_live_occurrences("agent"))] == ["occ-a", "occ-c"]
    assert e.list_live_occurrences("nobody") == "[]"


def test_reregistration_overwrites_every_column(db):
    e = db.engine()
    e.register_occurrence("occ", "agent", 60, '{"k": 1}')
    e.register_occurrence("occ", "moved", 30)
    assert e.list_live_occurrences("agent") == "[]"
    (rec,) = json.loads(e.list_live_occurrences("moved"))
    assert "metadata" not in rec
    assert rows(db, "metadata") == [(None,)]


def test_expired_rows_are_hidden_kept_and_revived(db):
    e = db.engine()
    e.register_occurrence("old", "agent", 60)
    past = "2020-01-01T00:00:00.000000Z" if db.kind == "sqlite" else "2020-01-01T00:00:00Z"
    db.sql(f"UPDATE {db.table('occurrence_registry')} SET expires_at = $1", past)
    assert e.list_live_occurrences("agent") == "[]"
    assert len(rows(db, "occurrence_id")) == 1
    assert e.heartbeat_occurrence("old", 60) is True
    assert len(json.loads(e.list_live_occurrences("agent"))) == 1
    db.sql(f"UPDATE {db.table('occurrence_registry')} SET expires_at = $1", past)
    assert e.deregister_occurrence("old") is True
    assert rows(db, "occurrence_id") == []


@pytest.mark.parametrize("call,message", [
    (lambda e: e.register_occurrence("", "", 0), "invalid argument: occurrence_id required"),
    (lambda e: e.register_occurrence("o", "", 0), "invalid argument: identity required"),
    (lambda e: e.register_occurrence("o", "i", 0), "invalid argument: ttl_seconds must be > 0"),
    (lambda e: e.register_occurrence("o", "i", -5), "invalid argument: ttl_seconds must be > 0"),
    (lambda e: e.register_occurrence("o\0", "i", 5), "invalid argument: occurrence_id contains U+0000"),
    (lambda e: e.register_occurrence("o", "i", 5, '{"k": "a\\u0000"}'), "invalid argument: metadata contains U+0000"),
    (lambda e: e.register_occurrence("o" * 3000, "i", 5), "invalid argument: occurrence_id is longer than 512 bytes (got 3000)"),
    (lambda e: e.register_occurrence("o", "i" * 513, 5), "invalid argument: identity is longer than 512 bytes (got 513)"),
    # SQLite's text form of a later year would sort below every four-digit year: never live there.
    # However large, the caller's ttl is refused before it is added to the clock.
    (lambda e: e.register_occurrence("o", "i", 300000000000), "invalid argument: ttl_seconds puts the expiry after year 9999"),
    (lambda e: e.register_occurrence("o", "i", 9223372036854775), "invalid argument: ttl_seconds puts the expiry after year 9999"),
    (lambda e: e.register_occurrence("o", "i", 2**63 - 1), "invalid argument: ttl_seconds puts the expiry after year 9999"),
    (lambda e: e.heartbeat_occurrence("", 5), "invalid argument: occurrence_id required"),
    (lambda e: e.heartbeat_occurrence("o", 0), "invalid argument: ttl_seconds must be > 0"),
    (lambda e: e.heartbeat_occurrence("o2", 2**63 - 1), "invalid argument: ttl_seconds puts the expiry after year 9999"),
    (lambda e: e.list_live_occurrences(""), "invalid argument: identity required"),
    (lambda e: e.deregister_occurrence(""), "invalid argument: occurrence_id required"),
])
def test_refusals_write_nothing(db, call, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        call(e)
    assert str(err.value) == message
    assert rows(db, "occurrence_id") == []


@pytest.mark.parametrize("text,reason", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{} x", "trailing characters"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded"),
])
def test_unreadable_metadata_is_refused_first(db, text, reason):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.register_occurrence("", "i", 5, text)
    assert str(err.value).startswith("metadata_json: ") and reason in str(err.value)
    assert e.register_occurrence("o", "i", 5, "  {}  ") is None
    assert e.register_occurrence("p", "i", 5, '["x", 1.50]') is None
    assert '"metadata":["x",1.50]' in e.list_live_occurrences("i")


def test_keys_up_to_the_limit_and_ttls_beyond_64_bits(db):
    e = db.engine()
    with pytest.raises(OverflowError):
        e.register_occurrence("o", "i", 2**63)
    assert rows(db, "occurrence_id") == []
    e.register_occurrence("o" * 512, "i" * 512, 60)
    assert [r["occurrence_id"] for r in json.loads(e.list_live_occurrences("i" * 512))] == ["o" * 512]
    # A lookup of a longer id finds nothing.
    assert e.deregister_occurrence("o" * 513) is False


@pytest.mark.parametrize("text,written", [
    ("1E2", "1e+2"),
    ("1E-2", "1e-2"),
    ("1e5", "1e+5"),
    ("-1.5E+3", "-1.5e+3"),
    ("1.50", "1.50"),
    ("-0", "0"),
    ("18446744073709551616", "18446744073709551616"),
    ('{"b": [1E2, 2.50], "a": 1e+02}', '{"a":1e+02,"b":[1e+2,2.50]}'),
    ('"1E2"', '"1E2"'),
])
def test_metadata_numbers_are_written_with_signed_exponents(db, text, written):
    e = db.engine()
    e.register_occurrence("o", "i", 60, text)
    assert rows(db, "metadata") == [(written,)]
    assert e.list_live_occurrences("i").endswith(f'"metadata":{written}}}]')
    # A row stored in the text as read (before the writer signed its exponents) reads the same.
    db.sql(f"UPDATE {db.table('occurrence_registry')} SET metadata = $1", text)
    assert e.list_live_occurrences("i").endswith(f'"metadata":{written}}}]')


def test_sqlite_stores_six_digit_times(db):
    e = db.engine()
    e.register_occurrence("o", "i", 60)
    (reg, exp) = rows(db, "registered_at", "expires_at")[0]
    if db.kind == "sqlite":
        assert len(reg) == 27 and reg[10] == "T" and reg.endswith("Z") and len(exp) == 27


def test_a_broken_stored_row_fails_the_whole_listing(db):
    e = db.engine()
    e.register_occurrence("a", "i", 60)
    e.register_occurrence("b", "i", 60)
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('occurrence_registry')} SET registered_at = 'yesterday' WHERE occurrence_id = 'b'")
        expect = "backend: datetime parse:"
    else:
        db.sql(f"ALTER TABLE {db.table('occurrence_registry')} ALTER COLUMN registered_at DROP NOT NULL")
        db.sql(f"UPDATE {db.table('occurrence_registry')} SET registered_at = NULL WHERE occurrence_id = 'b'")
        expect = "backend: decode registered_at:"
    with pytest.raises(q.Transient) as err:
        e.list_live_occurrences("i")
    assert str(err.value).startswith(expect)


# The listing is prepared afresh for every call: one that ran before its table was renamed under
# the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_listing_failure_names_its_step(db, step, warm):
    e = db.engine()
    if warm:
        e.list_live_occurrences("agent")
    break_for(db, db.table("occurrence_registry"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.list_live_occurrences("agent")
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_live_occurrences', step)}: "), str(err.value)

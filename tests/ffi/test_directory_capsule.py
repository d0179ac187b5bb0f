"""The federation-directory capsule, called from C: a sibling module reads, writes and is refused
on the engine's own storage, through the operation table of the engine's backend."""
import json

import pytest
import quarn_dizoziz as q

probe = pytest.importorskip("_quarn_capsule_probe")

# Slot numbers are the outward contract siblings number by.
TRY_ACQUIRE, HEARTBEAT, LOOKUP_LEASE, RELEASE_LEASE = 94, 95, 96, 97
PUT_DESTINATION, LIST_DESTINATIONS, LIST_HARD_CASES = 98, 99, 102


def call(capsule, slot, *args):
    rc, text = probe.directory_call(capsule, slot, json.dumps(list(args)))
    return rc, json.loads(text)


def lookup(capsule, name):
    rc, text = probe.directory_lookup_lease(capsule, name)
    return rc, json.loads(text)


def destination(dest):
    return {"occurrence_key_id": "occ-1", "transport_kind": "tcp", "destination": dest,
            "asserted_at": "2026-01-02T03:04:05.123456Z"}


def test_the_table_is_the_one_of_the_engine_backend(fresh_db):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    assert repr(capsule).split('"')[1] == "quarn_dizoziz::federation_directory"
    kind = 1 if fresh_db.kind == "sqlite" else 0
    assert probe.directory(capsule) == (1, kind, 110)


def test_a_sibling_writes_and_reads_back_on_the_engine_storage(fresh_db):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    rc, lease = call(capsule, TRY_ACQUIRE, "instance-a", 4242, "host-a", {"seconds": 60, "nanos": 0})
    assert rc == 0, lease
    assert (lease["instance_name"], lease["owner_pid"], lease["owner_hostname"], lease["lease_version"]) == (
        "instance-a", 4242, "host-a", 1)
    assert lookup(capsule, "instance-a") == (0, lease)
    assert call(capsule, LOOKUP_LEASE, "instance-a") == (0, lease)
    assert lookup(capsule, "instance-b") == (0, None)
    # A live owner holds it: a second acquirer gets nothing.
    assert call(capsule, TRY_ACQUIRE, "instance-a", 7, "host-b", None) == (0, None)
    # A record goes back in as the slot answered it.
    rc, beat = call(capsule, HEARTBEAT, lease)
    assert rc == 0 and beat["lease_version"] == 1
    assert call(capsule, RELEASE_LEASE, beat) == (0, None)
    assert lookup(capsule, "instance-a") == (0, None)
    # What the sibling wrote is the engine's: its table holds it.
    assert call(capsule, TRY_ACQUIRE, "instance-c", 1, "host-c", None)[0] == 0
    assert fresh_db.sql(f"SELECT owner_hostname FROM {fresh_db.table('shared_instance_leases')}") == [("host-c",)]
    assert call(capsule, LIST_HARD_CASES, {}) == (0, [])


@pytest.mark.parametrize("args,message", [
    ([destination("a\u0000b")], "invalid argument: destination holds U+0000"),
    ([], "invalid argument: invalid length 0, expected an array of 1 arguments at line 1 column 2"),
    ([destination("x"), 1], "invalid argument: invalid length: more than 1 arguments at line 1 column 124"),
    ([{"occurrence_key_id": "occ-1", "transport_kind": "tcp", "destination": "x"}],
     "invalid argument: missing field `asserted_at` at line 1 column 76"),
    (["not a record"], "invalid argument: invalid type: string \"not a record\", expected struct TransportDestination"
                       " at line 1 column 15"),
])
def test_a_refused_write_stores_nothing(fresh_db, args, message):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    assert call(capsule, PUT_DESTINATION, *args) == (-1, {"kind": "federation_invalid_argument", "message": message})
    assert call(capsule, LIST_DESTINATIONS, "occ-1") == (0, [])


def test_arguments_that_are_not_json_are_refused(fresh_db):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    rc, text = probe.directory_call(capsule, LOOKUP_LEASE, "[\"x\"")
    assert rc == -1
    assert json.loads(text)["kind"] == "federation_invalid_argument"


def test_every_capsule_holds_its_own_count_past_close_and_reset(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    first, second = e.federation_directory_capsule(), e.federation_directory_capsule()
    assert first is not second
    rc, lease = call(first, TRY_ACQUIRE, "instance-d", 9, "host-d", None)
    assert rc == 0
    e.close()
    q.reset_engine()
    del e, first
    assert lookup(second, "instance-d") == (0, lease)


def test_every_slot_answers_and_refuses_what_is_not_an_argument_list(fresh_db):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    for slot in range(110):
        rc, text = probe.directory_call(capsule, slot, "{}")
        assert (rc, json.loads(text)) == (-1, {
            "kind": "federation_invalid_argument",
            "message": "invalid argument: invalid type: map, expected an array of the operation's arguments"
                       " at line 1 column 1"}), slot
    with pytest.raises(IndexError):
        probe.directory_call(capsule, 110, "[]")


def test_records_of_the_hard_case_and_witness_slots_travel_both_ways(fresh_db):
    capsule = q.Engine(fresh_db.dsn, "k").federation_directory_capsule()
    event = {"event_id": "ev-1", "kind": "capsule_probe", "target_key_id": "key-t", "subject_key_id": None,
             "detail": {"n": 1, "why": "probe"}, "emitted_at": "2026-02-03T04:05:06.000007Z"}
    assert call(capsule, 101, event) == (0, None)
    rc, listed = call(capsule, LIST_HARD_CASES, {"kind": "capsule_probe", "since": "2026-01-01T00:00:00Z"})
    assert rc == 0
    assert listed == [{k: v for k, v in event.items() if v is not None}]
    assert call(capsule, LIST_HARD_CASES, {"kind": "other"}) == (0, [])
    assert call(capsule, 104, "peer-x") == (0, [])
    assert call(capsule, 105, "peer-x") == (0, None)
    assert call(capsule, 106, "peer-x", "2026-02-03T04:05:06Z") == (0, {"verdict": "consistent"})

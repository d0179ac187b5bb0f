"""The paged federation key listing through the Engine method, on both backends."""
import json

import pytest
import quarn_dizoziz as q

from shape_check import mismatches, sample
from test_lookup_keys import peer_record, unique


def record_at(key_id, ref, valid_from):
    signed = json.loads(peer_record(key_id, ref))
    signed["record"]["valid_from"] = valid_from
    return json.dumps(signed)


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


def page(eng, flt, cursor, limit):
    return json.loads(eng.list_federation_keys(json.dumps(flt), cursor and json.dumps(cursor), limit, None))


def test_pages_newest_first_with_boundary_inside_one_second(eng):
    ref = unique("agent")
    # Three keys inside one second (fractions of 3 and 6 digits) and one older key.
    times = {"k-1": "2026-03-01T10:00:00Z", "k-2": "2026-03-01T10:00:01.5Z",
             "k-3": "2026-03-01T10:00:01.123456Z", "k-4": "2026-03-01T10:00:01.5Z"}
    for key_id, t in times.items():
        eng.put_public_key(record_at(key_id + ref, ref, t))
    flt = {"agent_id_hash": ref}
    first = page(eng, flt, None, 2)
    assert [k["key_id"] for k in first["items"]] == ["k-4" + ref, "k-2" + ref]
    cursor = first["next_cursor"]
    assert list(cursor) == ["version", "last_valid_from", "last_key_id"]
    assert cursor == {"version": "v1", "last_valid_from": "2026-03-01T10:00:01.500Z", "last_key_id": "k-2" + ref}
    second = page(eng, flt, cursor, 2)
    assert [k["key_id"] for k in second["items"]] == ["k-3" + ref, "k-1" + ref]
    third = page(eng, flt, second["next_cursor"], 2)
    assert third == {"items": [], "next_cursor": None}
    short = page(eng, flt, None, 10000)
    assert len(short["items"]) == 4 and short["next_cursor"] is None
    text = eng.list_federation_keys(json.dumps(flt), None, 1, None)
    assert text.startswith('{"items":[{') and ": " not in text


def test_filters_combine(eng):
    ref = unique("agent")
    eng.put_public_key(record_at("a" + ref, ref, "2026-03-01T10:00:00Z"))
    got = page(eng, {"agent_id_hash": ref, "algorithm": "hybrid", "pqc_completed": False, "revoked": None,
                     "unknown": 1}, None, 5)
    assert [k["key_id"] for k in got["items"]] == ["a" + ref]
    assert page(eng, {"agent_id_hash": ref, "pqc_completed": True}, None, 5)["items"] == []
    assert page(eng, {"agent_id_hash": ref, "revoked": True}, None, 5)["items"] == []
    assert page(eng, {"agent_id_hash": ref, "cohort_scope": "c"}, None, 5)["items"] == []


def test_pages_and_the_filter_are_what_the_reference_describes(eng):
    ref = unique("agent")
    for i in range(3):
        eng.put_public_key(record_at(f"d{i}" + ref, ref, f"2026-03-01T10:00:0{i}Z"))
    flt = {"agent_id_hash": ref}
    full = page(eng, flt, None, 2)
    last = page(eng, flt, full["next_cursor"], 2)
    assert full["next_cursor"] is not None and last["next_cursor"] is None and last["items"]
    assert [mismatches(p, "FederationKeyListPage") for p in (full, last)] == [[], []]
    # Every member the filter's description names is read (a value of its type, or null); others
    # are ignored; there is no array form.
    shape = q._json_shapes["FederationKeyFilter"]
    assert [m[0] for m in shape["members"]] == ["agent_id_hash", "algorithm", "revoked", "pqc_completed",
                                                "cohort_scope"]
    assert not shape["array_form"] and not shape["unknown_refused"]
    for name, words, may_be_absent, nullable in shape["members"]:
        assert may_be_absent and nullable, name
        for value in (sample(words), None):
            assert page(eng, {**flt, name: value}, None, 5)["items"] is not None
    assert len(page(eng, {**flt, "no_such_member": [1]}, None, 5)["items"]) == 3
    with pytest.raises(ValueError, match="^FederationKeyFilter JSON decode: "):
        eng.list_federation_keys(json.dumps([ref, None, None, None, None]), None, 5, None)


@pytest.mark.parametrize("limit", [0, -1, 10001])
def test_limit_refused(eng, limit):
    with pytest.raises(ValueError) as info:
        eng.list_federation_keys("{}", None, limit, None)
    assert str(info.value) == "read_invalid_argument"


@pytest.mark.parametrize("version", ["v2", "V1", "v1 "])
def test_cursor_version_refused(eng, version):
    cursor = json.dumps({"version": version, "last_valid_from": "2026-01-01T00:00:00Z", "last_key_id": "x"})
    with pytest.raises(ValueError) as info:
        eng.list_federation_keys("{}", cursor, 5, None)
    assert str(info.value) == "read_invalid_cursor"


@pytest.mark.parametrize("flt", ["", "{", "[]", '{"revoked": "yes"}', '{"algorithm": 1}'])
def test_filter_decode_refused(eng, flt):
    with pytest.raises(ValueError) as info:
        eng.list_federation_keys(flt, None, 5, None)
    assert str(info.value).startswith("FederationKeyFilter JSON decode: ")


@pytest.mark.parametrize("cursor", ['{"version": "v1", "last_valid_from": "2026-01-01T00:00:00Z"}',
                                    '{"version": "v1", "last_valid_from": "yesterday", "last_key_id": "x"}', "{"])
def test_cursor_decode_refused(eng, cursor):
    with pytest.raises(ValueError) as info:
        eng.list_federation_keys("{}", cursor, 5, None)
    assert str(info.value).startswith("FederationKeyCursor JSON decode: ")


def test_caller_admission_is_checked_before_the_limit(eng):
    with pytest.raises(ValueError) as info:
        eng.list_federation_keys("{}", None, 0, unique("occ"))
    assert str(info.value).startswith("caller admission resolution failed: ")


def test_arguments_are_required(eng):
    with pytest.raises(TypeError):
        eng.list_federation_keys("{}", None, 5)
    with pytest.raises(OverflowError):
        eng.list_federation_keys("{}", None, 2**64, None)
    with pytest.raises(ValueError):
        eng.list_federation_keys('{"algorithm": "a\\u0000b"}', None, 5, None)

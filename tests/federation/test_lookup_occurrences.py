"""The identity occurrence reads through the Engine methods, on both backends."""
import base64
import json

import pytest
import quarn_dizoziz as q

from test_lookup_keys import peer_record, unique


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


def test_unbound_keys_read_as_empty(eng):
    assert eng.list_identity_occurrences_for_json(unique("id")) == "[]"
    assert eng.list_identity_occurrences_for_json("") == "[]"
    assert eng.lookup_identity_for_occurrence_json(unique("occ")) is None
    assert eng.lookup_identity_for_occurrence_json(occurrence_key_id="") is None


@pytest.mark.parametrize("method", ["list_identity_occurrences_for_json", "lookup_identity_for_occurrence_json"])
def test_refusals(eng, method):
    with pytest.raises(TypeError):
        getattr(eng, method)(None)
    with pytest.raises(ValueError) as info:
        getattr(eng, method)("a\0b")
    assert str(info.value) == "federation_invalid_argument"
    eng.close()
    with pytest.raises(q.EngineClosed):
        getattr(eng, method)("x")


def occurrence(identity, occ, **extra):
    body = {"identity_key_id": identity, "occurrence_key_id": occ, "device_class": "laptop",
            "asserted_at": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "anything"}
    body.update(extra)
    return json.dumps(body)


def test_admission_round_trip(eng):
    identity, occ = unique("id"), unique("occ")
    eng.put_public_key(peer_record(identity, unique("ref")))
    eng.put_public_key(peer_record(occ, unique("ref")))
    keys = {"x25519_base64": base64.b64encode(bytes(32)).decode(),
            "ml_kem_768_base64": base64.b64encode(bytes(1184)).decode()}
    assert eng.put_identity_occurrence_json(occurrence(identity, occ, encryption_pubkeys=keys)) is None
    listed = json.loads(eng.list_identity_occurrences_for_json(identity))
    assert [o["occurrence_key_id"] for o in listed] == [occ]
    assert listed[0]["dizoziz_row_hash"] != "anything"
    assert listed[0]["encryption_pubkeys"] == keys
    assert "valid_until" not in listed[0] and "hardware_attestation" not in listed[0]
    assert json.loads(eng.lookup_identity_for_occurrence_json(occ)) == listed[0]
    with pytest.raises(RuntimeError) as info:
        eng.put_identity_occurrence_json(occurrence(identity, occ))
    assert str(info.value) == "federation_backend"


@pytest.mark.parametrize("payload, error, message", [
    ('{"identity_key_id": "a"}', ValueError, "identity_occurrence decode: missing field `occurrence_key_id`"),
    ("not json", ValueError, "identity_occurrence decode: "),
    ('["i", "o", "phone", null, "2026-01-01T00:00:00Z", null, null]', ValueError,
     "identity_occurrence decode: invalid length 7, expected struct IdentityOccurrence with 8 elements"),
    ('{"identity_key_id": "i", "identity_key_id": "j"}', ValueError,
     "identity_occurrence decode: duplicate field `identity_key_id`"),
])
def test_admission_decode_refusals(eng, payload, error, message):
    with pytest.raises(error) as info:
        eng.put_identity_occurrence_json(payload)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("extra, token", [
    ({"device_class": "toaster"}, "federation_device_class_rejected"),
    ({"encryption_pubkeys": {"x25519_base64": "AA==", "ml_kem_768_base64": "AA=="}}, "federation_invalid_argument"),
    ({"encryption_pubkeys": {"x25519_base64": base64.b64encode(bytes(32)).decode().rstrip("="),
                             "ml_kem_768_base64": base64.b64encode(bytes(1184)).decode()}}, "federation_invalid_argument"),
    ({"hardware_attestation": "a\0b"}, "federation_invalid_argument"),
    ({}, "federation_invalid_argument"),  # neither key is a stored federation key
])
def test_admission_refusals(eng, extra, token):
    with pytest.raises(ValueError) as info:
        eng.put_identity_occurrence_json(occurrence(unique("id"), unique("occ"), **extra))
    assert str(info.value) == token

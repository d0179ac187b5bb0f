"""Federation key reads by id and by identity through the Engine methods, on both backends."""
import base64
import hashlib
import json
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def peer_record(key_id, identity_ref, identity_type="agent", valid_until=None):
    private = Ed25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    envelope = {"purpose": "federation", "key_id": key_id}
    body = canonical(envelope)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public), "algorithm": "hybrid",
        "identity_type": identity_type, "identity_ref": identity_ref, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    if valid_until:
        record["valid_until"] = valid_until
    return json.dumps({"record": record})


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


def test_lookup_public_key_answers_record_or_none(eng):
    key_id = unique("key")
    eng.put_public_key(peer_record(key_id, unique("ref")))
    text = eng.lookup_public_key(key_id)
    assert isinstance(text, str) and ": " not in text
    stored = json.loads(text)
    assert stored["key_id"] == key_id
    assert stored["roles"] == []
    for absent in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "pqc_completed_at", "attestation_evidence"):
        assert absent not in stored
    assert eng.lookup_public_key(key_id.upper()) is None
    assert eng.lookup_public_key(" " + key_id) is None
    assert eng.lookup_public_key("") is None
    assert eng.lookup_public_key(key_id=key_id) == text


def test_lookup_keys_for_identity(eng):
    ref = unique("ref")
    ids = sorted([unique("kb"), unique("ka")])
    eng.put_public_key(peer_record(ids[1], ref, "agent", valid_until="2099-01-02T00:00:00Z"))
    eng.put_public_key(peer_record(ids[0], ref, "steward"))
    eng.put_public_key(peer_record(unique("other"), ref.upper()))
    text = eng.lookup_keys_for_identity(ref)
    assert ": " not in text and ", " not in text
    keys = json.loads(text)
    assert [k["key_id"] for k in keys] == ids
    assert {k["identity_type"] for k in keys} == {"agent", "steward"}
    assert eng.lookup_keys_for_identity(identity_ref=unique("nobody")) == "[]"
    assert eng.lookup_keys_for_identity(ref + " ") == "[]"


@pytest.mark.parametrize("bad", [None, 3, b"x"])
def test_lookup_keys_for_identity_refuses_non_text(eng, bad):
    with pytest.raises(TypeError):
        eng.lookup_keys_for_identity(bad)


def test_nul_is_refused_as_invalid_argument(eng):
    with pytest.raises(ValueError) as info:
        eng.lookup_keys_for_identity("a\0b")
    assert str(info.value) == "federation_invalid_argument"


def test_closed_engine(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    e.close()
    with pytest.raises(TypeError):
        e.lookup_keys_for_identity(1)
    with pytest.raises(q.EngineClosed):
        e.lookup_keys_for_identity("x")

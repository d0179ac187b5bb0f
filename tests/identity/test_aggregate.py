"""local_identity_aggregate: the record, its fingerprint and the caller's transport keys."""
import base64
import hashlib
import json
import struct

import pytest
import quarn_dizoziz as q

KEYS = ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
        "reticulum_x25519_pubkey_b64", "reticulum_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
        "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
TX = base64.b64encode(bytes([1]) * 32).decode()
TE = base64.b64encode(bytes([2]) * 32).decode()


def identity_hash(a):
    buf = b"LocalIdentityAggregate:v1.0\x00" + struct.pack("<I", 1)
    for label, key in [("sign.ed25519", "ed25519_pubkey_b64"), ("sign.ml_dsa_65", "ml_dsa_65_pubkey_b64"),
                       ("ret.x25519", "reticulum_x25519_pubkey_b64"), ("ret.ed25519", "reticulum_ed25519_pubkey_b64"),
                       ("kem.x25519", "content_x25519_pubkey_b64"),
                       ("kem.ml_kem_768", "content_ml_kem_768_pubkey_b64")]:
        buf += label.encode() + b"\x00"
        v = a[key]
        buf += b"\x00" if v is None else b"\x01" + struct.pack("<Q", len(v)) + v.encode()
    return hashlib.sha256(buf).hexdigest()


@pytest.fixture
def full(fresh_db, seeds):
    ed, pq = seeds
    return q.Engine(fresh_db.dsn, "k", local_key_id="node-1", local_key_path=ed, local_pqc_key_id="node-1-pq",
                    local_pqc_key_path=pq)


def test_the_record_with_both_signing_keys(full):
    text = full.local_identity_aggregate()
    assert " " not in text and "\n" not in text
    a = json.loads(text)
    assert list(a) == KEYS
    assert a["aggregate_version"] == 1 and a["did_key"] is None
    assert (a["key_id"], a["pqc_key_id"]) == ("node-1", "node-1-pq")
    assert a["ed25519_pubkey_b64"] == full.local_public_key_b64()
    assert a["ml_dsa_65_pubkey_b64"] == full.local_pqc_public_key_b64()
    assert a["reticulum_x25519_pubkey_b64"] is None and a["reticulum_ed25519_pubkey_b64"] is None
    assert a["identity_hash"] == identity_hash(a)
    assert isinstance(a["evaluated_at_unix_ms"], int) and a["evaluated_at_unix_ms"] > 0


def test_without_a_pqc_identity(fresh_db, seeds):
    e = q.Engine(fresh_db.dsn, "k", local_key_id="solo", local_key_path=seeds[0])
    a = json.loads(e.local_identity_aggregate())
    assert a["pqc_key_id"] is None and a["ml_dsa_65_pubkey_b64"] is None
    assert a["identity_hash"] == identity_hash(a)


def test_transport_keys_are_kept_as_given_and_hashed(full):
    a = json.loads(full.local_identity_aggregate(TX, transport_ed25519_b64=TE))
    assert (a["reticulum_x25519_pubkey_b64"], a["reticulum_ed25519_pubkey_b64"]) == (TX, TE)
    assert a["identity_hash"] == identity_hash(a)
    b = json.loads(full.local_identity_aggregate())
    assert b["identity_hash"] != a["identity_hash"]
    assert b["content_x25519_pubkey_b64"] == a["content_x25519_pubkey_b64"]


@pytest.mark.parametrize("x,e,message", [
    (TX, None, "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
               "transport_x25519_b64 / transport_ed25519_b64)"),
    (None, TE, "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
               "transport_x25519_b64 / transport_ed25519_b64)"),
    ("", TE, "local_identity_aggregate: transport x25519 is 0 bytes, expected 32"),
    (base64.b64encode(bytes(31)).decode(), TE, "local_identity_aggregate: transport x25519 is 31 bytes, expected 32"),
    (TX, base64.b64encode(bytes(33)).decode(), "local_identity_aggregate: transport ed25519 is 33 bytes, expected 32"),
])
def test_malformed_transport_keys_are_the_callers_error_and_create_nothing(fresh_db, full, x, e, message):
    with pytest.raises(ValueError) as info:
        full.local_identity_aggregate(x, e)
    assert str(info.value) == message
    assert fresh_db.sql(f"SELECT id FROM {fresh_db.table('federation_content_master')}") == []
    assert fresh_db.sql(f"SELECT id FROM {fresh_db.table('federation_content_kem_identity')}") == []


def test_transport_base64_is_strict(full):
    # Non-zero unused bits in the last symbol: a second spelling of another key.
    loose = TX[:-2] + "B="
    with pytest.raises(ValueError, match=r"^local_identity_aggregate: transport x25519 base64: "):
        full.local_identity_aggregate(loose, TE)
    with pytest.raises(ValueError, match=r"^local_identity_aggregate: transport ed25519 base64: "):
        full.local_identity_aggregate(TX, "not base64")


def test_a_transport_key_equal_to_the_content_key_is_refused(full):
    content_x = json.loads(full.local_identity_aggregate())["content_x25519_pubkey_b64"]
    with pytest.raises(ValueError) as info:
        full.local_identity_aggregate(content_x, TE)
    assert str(info.value) == ("local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 \u2014 "
                               "cross-protocol key reuse (ZOL \u00a75.6.8.8.2 / #71-C4)")
    # The signing key may serve as the transport's Ed25519 key.
    json.loads(full.local_identity_aggregate(TX, full.local_public_key_b64()))


def test_no_local_identity(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    with pytest.raises(ValueError) as info:
        e.local_identity_aggregate()
    assert str(info.value) == ("local_identity_aggregate: no local signing key configured (the signing role is "
                               "mandatory \u2014 pass local_key_id + local_key_path to the Engine constructor)")


def test_argument_types_and_a_closed_engine(full):
    with pytest.raises(TypeError):
        full.local_identity_aggregate(b"bytes", TE)
    with pytest.raises(TypeError):
        full.local_identity_aggregate(TX, transport_ed25519_b64=7)
    full.close()
    with pytest.raises(q.EngineClosed):
        full.local_identity_aggregate()

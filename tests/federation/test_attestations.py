"""Federation-tier attestations through the Engine methods, on both backends: the write with real
hybrid signatures of the engine's local identity, its refusals as kind tokens, and the listing by
attesting key."""
import base64
import hashlib
import json
import uuid

import pytest
import quarn_dizoziz as q


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def jcs(value):
    # RFC 8785 for objects of ASCII strings and integers.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.fixture
def signer(backend_dsn, tmp_path):
    """An engine whose local hybrid identity is a registered federation key."""
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    e = q.Engine(backend_dsn, unique("k"), local_key_id=unique("lk"), local_key_path=str(tmp_path / "ed"),
                 local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
    key_id = e.local_key_id()
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = jcs(envelope)
    classical = e.local_sign(body)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": e.local_public_key_b64(),
        "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "me", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    e.register_federation_key(json.dumps({"record": record}))
    yield e, key_id
    e.close()


def signed(e, key_id, envelope, attestation_id=None, **overrides):
    body = jcs(envelope)
    classical = e.local_sign(body)
    a = {
        "attestation_id": attestation_id or str(uuid.uuid4()), "attesting_key_id": key_id, "attested_key_id": key_id,
        "attestation_type": "vouches_for", "weight": None, "asserted_at": "2026-03-01T10:00:00.5Z",
        "expires_at": None, "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)),
        "scrub_key_id": key_id, "scrub_timestamp": "2026-03-01T10:00:00Z", "pqc_completed_at": None,
        "dizoziz_row_hash": "", "withdraws_admission_rule": None, "promoted_at": None,
    }
    a.update(overrides)
    return json.dumps({"attestation": a})


def test_put_then_list_by_attester(signer):
    e, key_id = signer
    upper = str(uuid.uuid4()).upper()
    assert e.put_attestation(signed(e, key_id, {"n": 1}, upper, weight=0.30000000000000004)) is None
    assert e.put_attestation(signed(e, key_id, {"n": 2}, asserted_at="2026-03-02T00:00:00Z")) is None
    rows = json.loads(e.list_attestations_by(key_id))
    assert [r["attestation_envelope"] for r in rows] == [{"n": 2}, {"n": 1}]
    assert rows[1]["attestation_id"] == upper.lower()
    assert rows[1]["weight"] == 0.30000000000000004
    assert rows[1]["scrub_signature_pqc"]
    assert e.list_attestations_by(key_id.upper()) == "[]"
    assert e.list_attestations_by("") == "[]"


@pytest.mark.parametrize("overrides, envelope, kind", [
    ({"attesting_key_id": "nobody", "scrub_key_id": "nobody"}, {"n": 1}, "federation_invalid_argument"),
    ({"attestation_id": "not-a-uuid"}, {"n": 1}, "federation_invalid_argument"),
    ({"cohort_scope": "Self"}, {"n": 1}, "federation_cohort_scope_rejected"),
    ({"attestation_type": "scores"}, {"dimension": "evil:v1"}, "federation_dimension_rejected"),
    ({"attestation_type": "scores"}, {"dimension": "moderation:v1:x"}, "federation_delegated_scope_unauthorized"),
    ({"scrub_signature_pqc": None}, {"n": 1}, "federation_federation_tier_unverified"),
    ({"original_content_hash": "00" * 32}, {"n": 1}, "federation_federation_tier_unverified"),
    ({"attested_key_id": "nobody"}, {"n": 1}, "federation_invalid_argument"),
    ({"attestation_envelope": {"n": "\u0000"}}, {"n": 1}, "federation_invalid_argument"),
])
def test_refusals_raise_their_kind_and_store_nothing(signer, overrides, envelope, kind):
    e, key_id = signer
    with pytest.raises(ValueError) as info:
        e.put_attestation(signed(e, key_id, envelope, **overrides))
    assert str(info.value) == kind
    assert e.list_attestations_by(key_id) == "[]"


def test_reader_refusals(signer):
    e, key_id = signer
    bare = json.loads(signed(e, key_id, {"n": 1}))["attestation"]
    for text in (json.dumps(bare), "[" * 128 + "]" * 128, "{\"attestation\": [1, 2, 3, 4, 5]}", "", "{} x"):
        with pytest.raises(ValueError) as info:
            e.put_attestation(text)
        assert str(info.value).startswith("SignedAttestation JSON decode: ")
    with pytest.raises(TypeError):
        e.put_attestation(b"{}")
    assert e.list_attestations_by(key_id) == "[]"


def test_closed_engine_is_reported_first(signer):
    e, _ = signer
    e.close()
    with pytest.raises(q.EngineClosed):
        e.put_attestation("not json")
    with pytest.raises(q.EngineClosed):
        e.list_attestations_by("k")


def test_attach_refusals(signer):
    e, key_id = signer
    stored = str(uuid.uuid4())
    e.put_attestation(signed(e, key_id, {"n": 1}, stored))
    cases = [
        (str(uuid.uuid4()), "federation_invalid_argument"),  # no such row
        ("not-a-uuid", "federation_invalid_argument"),
        (stored.upper(), "federation_conflict"),  # carries its own post-quantum signature
    ]
    for attestation_id, kind in cases:
        with pytest.raises(ValueError) as info:
            e.attach_attestation_pqc_signature(attestation_id, "AAAA")
        assert str(info.value) == kind
    with pytest.raises(TypeError):
        e.attach_attestation_pqc_signature(stored, None)
    row = json.loads(e.list_attestations_by(key_id))[0]
    assert row["attestation_id"] == stored


def local(key_id, dimension="helpfulness:v1", **extra):
    body = {"attesting_key_id": key_id, "attestation_type": "scores", "attestation_envelope": {"dimension": dimension}}
    body.update(extra)
    return body


def test_local_writes_and_batches(signer):
    e, key_id = signer
    a = e.attestation_insert_local(json.dumps(local(key_id)))
    b = e.attestation_insert_local(json.dumps(local(key_id)))
    assert a != b and str(uuid.UUID(a)) == a
    c = e.attestation_upsert_local(json.dumps(local(key_id, weight=1, expires_at="2026-05-01T02:00:00+02:00")))
    assert c not in (a, b)
    # Positional form with the optional tail left out.
    d = e.attestation_insert_local(json.dumps([key_id, None, "scores", None, None, {"dimension": "clarity:v1"}]))
    ids = json.loads(e.attestation_upsert_local_many(json.dumps([local(key_id, "x:v1"), local(key_id, "x:v1")])))
    assert len(ids) == 2 and ids[0] != ids[1]
    assert e.attestation_insert_local_many("[]") == "[]"
    # Local rows are not issued federation statements.
    assert e.list_attestations_by(key_id) == "[]"
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local_many(json.dumps([local(key_id, "y:v1"), local(key_id, "y:v1", cohort_scope="family"),
                                                    local(key_id, "z:v1")]))
    assert str(info.value) == "federation_invalid_argument"
    assert len({a, b, c, d}) == 4


@pytest.mark.parametrize("text, prefix", [
    ("{}", "LocalAttestationInput JSON decode: missing field `attesting_key_id`"),
    ('{"attesting_key_id":"k","attestation_envelope":{}}', "LocalAttestationInput JSON decode: missing field `attestation_type`"),
    ('["k"]', "LocalAttestationInput JSON decode: invalid length"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":{},"weight":"1"}',
     "LocalAttestationInput JSON decode: invalid type"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":{},"subject_key_ids":null}',
     "LocalAttestationInput JSON decode: invalid type"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":' + "[" * 128 + "]" * 128 + "}",
     "LocalAttestationInput JSON decode: recursion limit exceeded"),
])
def test_local_reader_refusals(signer, text, prefix):
    e, _ = signer
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local(text)
    assert str(info.value).startswith(prefix)


def test_local_refusals_store_nothing(signer):
    e, key_id = signer
    for body in (local(key_id, cohort_scope="family"), {**local(key_id), "attestation_envelope": {"d": 1}},
                 local(key_id, attested_key_id="nobody"), local("nobody")):
        with pytest.raises(ValueError) as info:
            e.attestation_upsert_local(json.dumps(body))
        assert str(info.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local_many("[1, 2, 3, 4, 5, 6, 7, 8, 9]")
    assert str(info.value).startswith("Vec<LocalAttestationInput> JSON decode: ")


def test_promote_answers(signer):
    e, key_id = signer
    stored = str(uuid.uuid4())
    e.put_attestation(signed(e, key_id, {"n": 1}, stored))
    assert e.attestation_promote(stored) is False  # already federation-tier
    assert e.attestation_promote(stored.upper()) is False
    # A local row attested by a key other than this engine's own key id is never signed.
    local_id = e.attestation_insert_local(json.dumps(local(key_id)))
    for attestation_id in (local_id, str(uuid.uuid4()), "not-a-uuid"):
        with pytest.raises(ValueError) as info:
            e.attestation_promote(attestation_id)
        assert str(info.value) == "federation_invalid_argument"
    assert e.list_attestations_by(key_id) != "[]"
    assert [r["attestation_id"] for r in json.loads(e.list_attestations_by(key_id))] == [stored]

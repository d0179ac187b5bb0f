"""Federation key registration through the Engine methods, on both backends."""
import base64
import hashlib
import json
import time
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


@pytest.fixture
def seeds(tmp_path):
    def make(name, size, byte):
        path = tmp_path / name
        path.write_bytes(bytes([byte]) * size)
        return str(path)
    return make


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def engine(dsn, seeds, pqc=False, key_id=None):
    key_id = key_id or unique("lk")
    kwargs = {"local_key_id": key_id, "local_key_path": seeds("ed", 32, 7)}
    if pqc:
        kwargs.update(local_pqc_key_id="lpk", local_pqc_key_path=seeds("pq", 32, 9))
    return q.Engine(dsn, unique("k"), **kwargs), key_id


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def peer_record(key_id, envelope, scrub_key_id=None, private=None):
    """A key record of a peer, self-signed over the canonical envelope bytes, without its ML-DSA-65 half."""
    private = private or Ed25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    body = canonical(envelope)
    return {"record": {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": scrub_key_id or key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }}


def test_self_registration_round_trip(backend_dsn, seeds):
    e, key_id = engine(backend_dsn, seeds)
    envelope = json.dumps({"b": 1, "a": "caf\u00e9", "signature": "stays"})
    assert e.register_self_federation_key("agent", "me", roles=["a"], registration_envelope_json=envelope) == key_id
    stored = json.loads(e.lookup_public_key(key_id))
    assert stored["scrub_key_id"] == key_id
    assert stored["roles"] == ["a"]
    assert stored["original_content_hash"] == hashlib.sha256(canonical(json.loads(envelope))).hexdigest()
    assert "pubkey_ml_dsa_65_base64" not in stored
    # The self-registered record passes the key write again (a silent repeat) and the verifier.
    assert e.put_public_key(json.dumps({"record": stored})) is None
    verdict = e.verify_signed_key_record(json.dumps({"record": stored}), "ed25519_fallback")
    assert verdict["outcome"] == "ed25519_fallback"
    with pytest.raises(ValueError) as info:
        e.register_self_federation_key("agent", "me")
    assert str(info.value) == "federation_conflict"


def test_self_registration_refusals(backend_dsn, seeds):
    bare = q.Engine(backend_dsn, unique("k"))
    with pytest.raises(ValueError) as info:
        bare.register_self_federation_key("agent", "me", valid_until="not a time")
    assert str(info.value).startswith("no local signing key configured")
    bare.close()
    e, _ = engine(backend_dsn, seeds)
    with pytest.raises(ValueError) as info:
        e.register_self_federation_key("agent", "me", valid_until="2026-01-01")
    assert str(info.value).startswith("valid_until must be ISO-8601 (got 2026-01-01): ")
    with pytest.raises(ValueError) as info:
        e.register_self_federation_key("agent", "me", registration_envelope_json="{")
    assert str(info.value).startswith("registration_envelope JSON decode: ")
    with pytest.raises(ValueError) as info:
        e.register_self_federation_key("tovrel_holder", "me")
    assert str(info.value) == "federation_tovrel_holder_requires_attestation_evidence"
    with pytest.raises(TypeError):
        e.register_self_federation_key("agent", "me", roles="a")


def test_put_public_key_verifies_before_storing(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    key_id = unique("peer")
    good = peer_record(key_id, {"purpose": "federation", "key_id": key_id})
    forged = json.loads(json.dumps(good))
    forged["record"]["identity_ref"] = "someone"
    forged["record"]["registration_envelope"]["purpose"] = "other"
    cases = [
        (forged, ValueError, "federation_signature_invalid"),
        (peer_record(key_id, {"key_id": "not-" + key_id}), ValueError, "federation_signature_invalid"),
        (peer_record(key_id, {}, scrub_key_id=unique("nobody")), ValueError, "federation_signature_invalid"),
        (peer_record("", {}), ValueError, "federation_invalid_argument"),
    ]
    for record, exc, message in cases:
        with pytest.raises(exc) as info:
            e.put_public_key(json.dumps(record))
        assert str(info.value) == message
    assert e.lookup_public_key(key_id) is None
    assert e.put_public_key(json.dumps(good)) is None
    assert json.loads(e.lookup_public_key(key_id))["key_id"] == key_id
    with pytest.raises(ValueError) as info:
        e.put_public_key("{}")
    assert str(info.value).startswith("SignedKeyRecord JSON decode: ")


def test_registration_gate_refuses_hybrid_pending(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    key_id = unique("peer")
    with pytest.raises(ValueError) as info:
        e.register_federation_key(json.dumps(peer_record(key_id, {"key_id": key_id})))
    assert str(info.value) == "federation_signature_invalid"
    bad = peer_record(key_id, {})
    bad["record"]["algorithm"] = "Hybrid"
    with pytest.raises(ValueError) as info:
        e.register_federation_key(json.dumps(bad))
    assert str(info.value) == "federation_invalid_argument"
    assert e.lookup_public_key(key_id) is None


def test_attach_key_pqc_signature_refusals(backend_dsn, seeds):
    e, key_id = engine(backend_dsn, seeds)
    e.register_self_federation_key("agent", "me")
    with pytest.raises(ValueError) as info:
        e.attach_key_pqc_signature(unique("nope"), "", "")
    assert str(info.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as info:
        e.attach_key_pqc_signature(key_id, "AAAA", "AAAA")
    assert str(info.value) == "federation_signature_invalid"
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key(key_id))


def test_cold_path_completes_the_engines_own_key(backend_dsn, seeds):
    e, key_id = engine(backend_dsn, seeds, pqc=True)
    e.register_self_federation_key("agent", "me")
    # The cold path has completed the row before the registration returned.
    stored = json.loads(e.lookup_public_key(key_id))
    assert "pqc_completed_at" in stored
    assert "pqc_completed_at" in stored
    assert "scrub_signature_pqc" in stored
    # A completed row is complete once: a second completion conflicts.
    with pytest.raises(ValueError) as info:
        e.attach_key_pqc_signature(key_id, stored["pubkey_ml_dsa_65_base64"], stored["scrub_signature_pqc"])
    assert str(info.value) == "federation_conflict"


SWEEP_ON_INIT_DONE = "quarn-persist v0.3.2: cold-path PQC sweep on init complete"


def engine_with_pqc_seed(dsn, seeds, key_id, pq_seed):
    """An engine whose local identity is Ed25519 key `key_id` (always the same key) beside the
    ML-DSA-65 key of `pq_seed`, with the start-up sweep left on."""
    return q.Engine(dsn, unique("k"), local_key_id=key_id, local_key_path=seeds("ed", 32, 7),
                    local_pqc_key_id=f"lpk{pq_seed}", local_pqc_key_path=seeds(f"pq{pq_seed}", 32, pq_seed))


def own_hybrid_registration(e):
    """The engine's local identity registered fully signed with its ML-DSA-65 key, which leaves the
    row carrying that key and signature with no completion time. Answers the key id and the row."""
    key_id = e.local_key_id()
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = canonical(envelope)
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
    return key_id, json.loads(e.lookup_public_key(key_id))


def hybrid_attestation(e, key_id):
    """An attestation by `key_id` signed with the engine's Ed25519 and ML-DSA-65 keys."""
    envelope = {"n": 1}
    body = canonical(envelope)
    classical = e.local_sign(body)
    return json.dumps({"attestation": {
        "attestation_id": str(uuid.uuid4()), "attesting_key_id": key_id, "attested_key_id": key_id,
        "attestation_type": "vouches_for", "weight": None, "asserted_at": "2026-03-01T10:00:00Z",
        "expires_at": None, "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)),
        "scrub_key_id": key_id, "scrub_timestamp": "2026-03-01T10:00:00Z", "pqc_completed_at": None,
        "dizoziz_row_hash": "", "withdraws_admission_rule": None, "promoted_at": None,
    }})


def test_a_registered_ml_dsa_key_survives_an_engine_with_another(backend_dsn, seeds, engine_log_records):
    first = engine_with_pqc_seed(backend_dsn, seeds, unique("lk"), 9)
    key_id, registered = own_hybrid_registration(first)
    assert "pqc_completed_at" not in registered
    attestation = hybrid_attestation(first, key_id)
    first.close()
    q.reset_engine()
    # The same Ed25519 identity, another ML-DSA-65 key: neither the start-up sweep (PostgreSQL) nor a
    # sweep on demand may put that key on the row.
    seen = len(engine_log_records)
    e = engine_with_pqc_seed(backend_dsn, seeds, key_id, 8)
    try:
        if not backend_dsn.startswith("sqlite"):
            deadline = time.monotonic() + 60
            while not [r for r in engine_log_records[seen:] if r.event_message == SWEEP_ON_INIT_DONE]:
                assert time.monotonic() < deadline, "the start-up sweep finishes"
                time.sleep(0.01)
        assert e.run_pqc_sweep()["by_table"]["federation_keys"] == {"scanned": 0, "signed": 0, "failed": 0}
        assert json.loads(e.lookup_public_key(key_id)) == registered
        # What the first engine signed still verifies against the row.
        assert e.put_attestation(attestation) is None
        verdict = e.verify_signed_key_record(json.dumps({"record": registered}), "strict")
        assert verdict["outcome"] == "hybrid_verified"
        # A completion with the other key is refused, even with a signature that verifies under it.
        body = canonical(registered["registration_envelope"])
        classical = base64.b64decode(registered["scrub_signature_classical"])
        for signature in (b64(e.local_pqc_sign(body + classical)), "AAAA"):
            with pytest.raises(ValueError) as info:
                e.attach_key_pqc_signature(key_id, e.local_pqc_public_key_b64(), signature)
            assert str(info.value) == "federation_conflict"
        assert json.loads(e.lookup_public_key(key_id)) == registered
        # The row's own pair completes it: the completion time is stamped, the pair stays.
        e.attach_key_pqc_signature(key_id, registered["pubkey_ml_dsa_65_base64"], registered["scrub_signature_pqc"])
        completed = json.loads(e.lookup_public_key(key_id))
        assert "pqc_completed_at" in completed
        changed = {name for name in completed if completed[name] != registered.get(name)}
        assert changed == {"pqc_completed_at", "dizoziz_row_hash"}
    finally:
        e.close()


def test_deregistration_decodes_first(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    with pytest.raises(ValueError) as info:
        e.deregister_federation_key("[]")
    assert str(info.value).startswith("SignedRevocation JSON decode: ")
    with pytest.raises(TypeError):
        e.deregister_federation_key(1)


def test_register_public_key_argument_checks(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    with pytest.raises(ValueError) as info:
        e.register_public_key("agent", "pk", expires_at="2026-01-01")
    assert str(info.value).startswith("expires_at must be ISO-8601 (got 2026-01-01): ")
    with pytest.raises(TypeError):
        e.register_public_key("agent", "pk", description=3)


def test_closed_engine_is_refused(backend_dsn, seeds):
    e, key_id = engine(backend_dsn, seeds)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.lookup_public_key(key_id)
    with pytest.raises(TypeError):
        e.attach_key_pqc_signature(1, "", "")


def test_register_public_key_outcomes(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    agent = unique("agent")
    first = e.register_public_key(agent, b64(b"\x01" * 32), algorithm="Ed25519", expires_at="2030-01-01T00:00:00Z")
    assert first["status"] == "registered" and first["key_id"] == agent
    again = e.register_public_key(agent, b64(b"\x01" * 32))
    assert again["status"] == "already_registered"
    other = e.register_public_key(agent, b64(b"\x02" * 32))
    assert other["status"] == "rotation_collision"


# Times whose offset carries them out of the years 0000-9999: no RFC 3339 text reads them again, so a
# record holding one is refused before it is stored rather than stored and never read back.
PAST_FOUR_DIGIT_YEARS = ["9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.5-00:01", "0000-01-01T00:00:00+23:59"]


@pytest.mark.parametrize("member", ["valid_from", "valid_until", "scrub_timestamp"])
def test_key_record_times_outside_four_digit_years_are_refused(backend_dsn, seeds, member):
    e, _ = engine(backend_dsn, seeds)
    for text in PAST_FOUR_DIGIT_YEARS:
        key_id = unique("peer")
        record = peer_record(key_id, {"purpose": "federation", "key_id": key_id})
        record["record"][member] = text
        with pytest.raises(ValueError) as info:
            e.put_public_key(json.dumps(record))
        assert str(info.value).startswith("SignedKeyRecord JSON decode: input is out of range"), (text, info.value)
        assert e.lookup_public_key(key_id) is None
    # The last instants that have a four-digit year are kept and read back.
    key_id = unique("peer")
    record = peer_record(key_id, {"purpose": "federation", "key_id": key_id})
    record["record"][member] = "9999-12-31T23:59:59+00:00"
    assert e.put_public_key(json.dumps(record)) is None
    assert json.loads(e.lookup_public_key(key_id))[member] == "9999-12-31T23:59:59Z"


def test_self_registration_valid_until_outside_four_digit_years(backend_dsn, seeds):
    e, _ = engine(backend_dsn, seeds)
    for text in PAST_FOUR_DIGIT_YEARS:
        with pytest.raises(ValueError) as info:
            e.register_self_federation_key("agent", "me", valid_until=text)
        assert str(info.value) == f"valid_until must be ISO-8601 (got {text}): input is out of range"

"""Verification through the federation key directory, and trace verification, on both backends."""
import base64
import json
import os
import subprocess
import sys
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import quarn_dizoziz

VECTORS_PATH = os.path.join(os.path.dirname(__file__), "hybrid_vectors.json")


def load_vectors():
    with open(VECTORS_PATH, encoding="utf-8") as f:
        return json.load(f)


V = load_vectors()
SEED = bytes(range(32))
KEY = Ed25519PrivateKey.from_private_bytes(SEED)
PUB_B64 = base64.b64encode(KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()


def sign_b64(data: bytes) -> str:
    return base64.b64encode(KEY.sign(data)).decode()


def system_canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def jcs(value) -> bytes:
    # Exact RFC 8785 for values of strings without control characters and integers.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Directory:
    """The engine on one backend, and a way to put key rows beside it."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.engine = quarn_dizoziz.Engine(dsn, "k")

    def insert_key(self, key_id, ed_pub, ml_pub=None, valid_until=None):
        def q(v):
            return "NULL" if v is None else "'" + v + "'"

        values = (f"('{key_id}', {q(ed_pub)}, {q(ml_pub)}, 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', "
                  f"{q(valid_until)}, '{{}}', ")
        cols = ("(key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
                "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
                "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ")
        if self.dsn.startswith("sqlite://"):
            # From another process: a second SQLite library in this one would share the engine's file
            # locks, and its close could checkpoint the WAL and shrink the shared-memory file the engine
            # has mapped (a Bus error in the engine).
            sql = ("INSERT INTO federation_keys " + cols + values +
                   f"x'00', 'sig', '{key_id}', '2025-01-01T00:00:00Z', 'h')")
            code = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=30)\ncon.executescript(sys.argv[2])\n"
            subprocess.run([sys.executable, "-c", code, self.dsn[len("sqlite://"):], sql], check=True)
        else:
            sql = ("INSERT INTO quarnvorn.federation_keys " + cols + values +
                   f"'\\x00', 'sig', '{key_id}', '2025-01-01T00:00:00Z', 'h')")
            subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], check=True)


@pytest.fixture
def directory(backend_dsn):
    d = Directory(backend_dsn)
    yield d
    d.engine.close()


def new_id(prefix):
    return f"{prefix}-{uuid.uuid4().hex}"


def key_record(key_id, scrub_key_id, envelope, sig, pqc=None):
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": PUB_B64, "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref", "valid_from": "2026-01-02T03:04:05Z", "registration_envelope": envelope,
        "original_content_hash": "00ff", "scrub_signature_classical": sig, "scrub_key_id": scrub_key_id,
        "scrub_timestamp": "2026-01-02T03:04:05Z", "dizoziz_row_hash": "",
    }
    if pqc is not None:
        record["scrub_signature_pqc"] = pqc
    return json.dumps({"record": record}, ensure_ascii=False)


def attestation(scrub_key_id, envelope, sig, pqc=None):
    a = {
        "attestation_id": "a1", "attesting_key_id": scrub_key_id, "attested_key_id": "k2",
        "attestation_type": "vouches", "asserted_at": "2024-01-02T01:04:05Z", "attestation_envelope": envelope,
        "original_content_hash": "hh", "scrub_signature_classical": sig, "scrub_key_id": scrub_key_id,
        "scrub_timestamp": "2024-05-01T12:00:00Z", "dizoziz_row_hash": "",
    }
    if pqc is not None:
        a["scrub_signature_pqc"] = pqc
    return json.dumps({"attestation": a}, ensure_ascii=False)


def revocation(scrub_key_id, envelope, sig, pqc=None):
    r = {
        "revocation_id": "r1", "revoked_key_id": "k2", "revoking_key_id": scrub_key_id,
        "revoked_at": "2025-03-01T10:00:00Z", "effective_at": "2025-03-01T10:00:00Z", "revocation_envelope": envelope,
        "original_content_hash": "ab", "scrub_signature_classical": sig, "scrub_key_id": scrub_key_id,
        "scrub_timestamp": "2025-03-01T10:00:00Z", "dizoziz_row_hash": "",
    }
    if pqc is not None:
        r["scrub_signature_pqc"] = pqc
    return json.dumps({"revocation": r}, ensure_ascii=False)


# --- verify_hybrid_via_directory ---------------------------------------------------------------

@pytest.mark.parametrize("policy, window", [("strict", None), ("ed25519_fallback", None), ("soft_freshness", 60.0)])
def test_unknown_key_under_every_policy(directory, policy, window):
    with pytest.raises(ValueError) as e:
        directory.engine.verify_hybrid_via_directory(b"m", new_id("absent"), "not base64!", "??", policy, window)
    assert str(e.value) == "verify_unknown_key"


def test_bad_policy_is_reported_before_the_unknown_key(directory):
    with pytest.raises(ValueError) as e:
        directory.engine.verify_hybrid_via_directory(b"m", new_id("absent"), "a", None, "Strict")
    assert "unknown policy" in str(e.value)


def test_complete_key_verifies_a_hybrid_signature(directory):
    kid = new_id("full")
    directory.insert_key(kid, V["ed25519_pubkey_b64"], V["ml_dsa_65_pubkey_b64"])
    msg = V["message"].encode()
    for policy, window in [("strict", None), ("ed25519_fallback", None), ("soft_freshness", 5.0)]:
        out = directory.engine.verify_hybrid_via_directory(msg, kid, V["ed25519_sig_b64"], V["ml_dsa_65_sig_b64"],
                                                           policy, window)
        assert out == {"outcome": "hybrid_verified", "row_age_seconds": None}
    with pytest.raises(ValueError) as e:
        directory.engine.verify_hybrid_via_directory(msg, kid, V["ed25519_sig_b64"], None, "ed25519_fallback")
    assert str(e.value) == "verify_hybrid_pqc_fields_mismatch"
    with pytest.raises(ValueError) as e:
        directory.engine.verify_hybrid_via_directory(b"other", kid, V["ed25519_sig_b64"], V["ml_dsa_65_sig_b64"],
                                                     "strict")
    assert str(e.value) == "verify_hybrid_crypto"


def test_pending_key_follows_the_policy(directory):
    kid = new_id("pending")
    directory.insert_key(kid, PUB_B64)
    sig = sign_b64(b"m")
    eng = directory.engine
    with pytest.raises(ValueError, match="^verify_hybrid_pending_rejected$"):
        eng.verify_hybrid_via_directory(b"m", kid, sig, None, "strict")
    assert eng.verify_hybrid_via_directory(b"m", kid, sig, None, "ed25519_fallback") == {
        "outcome": "ed25519_fallback", "row_age_seconds": None}
    assert eng.verify_hybrid_via_directory(b"m", kid, sig, None, "soft_freshness", 3600, 10) == {
        "outcome": "ed25519_hybrid_pending", "row_age_seconds": 10.0}
    for age in (4000, None, -5):
        with pytest.raises(ValueError, match="^verify_hybrid_soft_freshness_expired$"):
            eng.verify_hybrid_via_directory(b"m", kid, sig, None, "soft_freshness", 3600, age)
    with pytest.raises(ValueError, match="^verify_hybrid_pqc_fields_mismatch$"):
        eng.verify_hybrid_via_directory(b"m", kid, sig, "", "ed25519_fallback")


def test_expired_key_is_unknown(directory):
    kid = new_id("expired")
    directory.insert_key(kid, PUB_B64, None, "2020-01-01T00:00:00Z")
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        directory.engine.verify_hybrid_via_directory(b"m", kid, sign_b64(b"m"), None, "ed25519_fallback")


def test_argument_conversion(directory):
    for wrong in ("m", bytearray(b"m")):
        with pytest.raises(TypeError) as e:
            directory.engine.verify_hybrid_via_directory(wrong, "k", "s", None, "strict")
        assert "canonical_bytes" in " ".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        directory.engine.verify_hybrid_via_directory(b"m", "k", "s", policy="strict")


# --- the three record methods --------------------------------------------------------------------

ENVELOPE = {"subject": "caf\u00e9", "b": 1, "a": 2, "signature": "kept"}


@pytest.mark.parametrize("form", [system_canonical, jcs])
@pytest.mark.parametrize("make, method", [
    (lambda kid, env, sig, pqc=None: key_record(new_id("subject"), kid, env, sig, pqc), "verify_signed_key_record"),
    (attestation, "verify_signed_attestation"),
    (revocation, "verify_signed_revocation"),
])
def test_records_signed_over_either_canonical_form(directory, form, make, method):
    kid = new_id("signer")
    directory.insert_key(kid, PUB_B64)
    text = make(kid, ENVELOPE, sign_b64(form(ENVELOPE)))
    out = getattr(directory.engine, method)(text, "ed25519_fallback")
    assert out == {"outcome": "ed25519_fallback", "row_age_seconds": None}
    # Signed without the envelope's own "signature" member: not the bytes that are checked.
    stripped = {k: v for k, v in ENVELOPE.items() if k != "signature"}
    bad = make(kid, ENVELOPE, sign_b64(form(stripped)))
    with pytest.raises(ValueError, match="^verify_hybrid_crypto$"):
        getattr(directory.engine, method)(bad, "ed25519_fallback")


def test_full_hybrid_key_record(directory):
    kid = new_id("full")
    directory.insert_key(kid, V["ed25519_pubkey_b64"], V["ml_dsa_65_pubkey_b64"])
    envelope = json.loads(V["message"])
    text = key_record(new_id("subject"), kid, envelope, V["ed25519_sig_b64"], V["ml_dsa_65_sig_b64"])
    assert directory.engine.verify_signed_key_record(text, "strict") == {
        "outcome": "hybrid_verified", "row_age_seconds": None}


def test_self_signed_registration_of_an_unknown_key(directory):
    kid = new_id("self")
    text = key_record(kid, kid, ENVELOPE, sign_b64(jcs(ENVELOPE)))
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        directory.engine.verify_signed_key_record(text, "ed25519_fallback")
    # Once stored, the stored row's key decides, not the record's.
    directory.insert_key(kid, PUB_B64)
    assert directory.engine.verify_signed_key_record(text, "ed25519_fallback")["outcome"] == "ed25519_fallback"


def test_attestation_with_pqc_against_a_pending_key(directory):
    kid = new_id("pending")
    directory.insert_key(kid, PUB_B64)
    text = attestation(kid, ENVELOPE, sign_b64(jcs(ENVELOPE)), pqc="AAAA")
    with pytest.raises(ValueError, match="^verify_hybrid_pqc_fields_mismatch$"):
        directory.engine.verify_signed_attestation(text, "ed25519_fallback")


@pytest.mark.parametrize("method, prefix, text", [
    ("verify_signed_key_record", "SignedKeyRecord JSON decode: ", key_record("k", "k", {}, "s") + "x"),
    ("verify_signed_attestation", "SignedAttestation JSON decode: ", '{"attestation":{}}'),
    ("verify_signed_revocation", "SignedRevocation JSON decode: ", "[]"),
])
def test_bad_record_is_reported_before_a_bad_policy(directory, method, prefix, text):
    with pytest.raises(ValueError) as e:
        getattr(directory.engine, method)(text, "not a policy")
    assert str(e.value).startswith(prefix)


# --- verify_trace ----------------------------------------------------------------------------------

def trace_value(version):
    t = {
        "trace_id": "t1", "thought_id": "th1", "agent_id_hash": "ah", "started_at": "2025-01-31T12:00:00Z",
        "completed_at": "2025-01-31T12:00:01Z", "trace_level": "detailed",
        "components": [{"component_type": "action", "event_type": "ACTION_RESULT",
                        "timestamp": "2025-01-31T12:00:01Z", "data": {"caf\u00e9": 1, "b": "x"}}],
    }
    if version is not None:
        t["trace_schema_version"] = version
    return t


def signed_trace(version, key_id, sign_form=None):
    t = trace_value(version)
    v = version or "2.7.legacy"
    if v == "2.7.legacy":
        canon = {"components": t["components"], "trace_level": "detailed"}
    else:
        comps = []
        for c in t["components"]:
            c = dict(c)
            if v in ("2.7.9", "3.0.0"):
                c["agent_id_hash"] = "ah"
            comps.append(c)
        canon = {"agent_id_hash": "ah", "completed_at": t["completed_at"], "components": comps,
                 "started_at": t["started_at"], "task_id": None, "thought_id": "th1", "trace_id": "t1",
                 "trace_level": "detailed", "trace_schema_version": v}
    form = sign_form or (jcs if v.startswith("3.") else system_canonical)
    t["signature"] = sign_b64(form(canon))
    t["signature_key_id"] = key_id
    return json.dumps(t)


@pytest.mark.parametrize("version", [None, "2.7.legacy", "2.7.0", "2.7.9", "3.0.0"])
def test_verify_trace_every_version(directory, version):
    kid = new_id("agent")
    directory.insert_key(kid, PUB_B64)
    out = directory.engine.verify_trace(signed_trace(version, kid))
    assert out == {"verified": True, "schema_version": version or "2.7.legacy"}


def test_verify_trace_three_is_not_checked_over_the_system_form(directory):
    kid = new_id("agent")
    directory.insert_key(kid, PUB_B64)
    with pytest.raises(ValueError, match="^verify_signature_mismatch$"):
        directory.engine.verify_trace(signed_trace("3.0.0", kid, system_canonical))


def test_verify_trace_unknown_and_expired_keys(directory):
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        directory.engine.verify_trace(signed_trace("2.7.0", new_id("absent")))
    kid = new_id("expired")
    directory.insert_key(kid, PUB_B64, None, "2020-01-01T00:00:00Z")
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        directory.engine.verify_trace(signed_trace("2.7.0", kid))


@pytest.mark.parametrize("stored", ["not base64", base64.b64encode(b"\x01" * 31).decode(),
                                    base64.b64encode(b"\x02" + b"\x00" * 31).decode()])
def test_verify_trace_undecodable_stored_key(directory, stored):
    kid = new_id("broken")
    directory.insert_key(kid, stored)
    with pytest.raises(ValueError, match="^verify_invalid_signature$"):
        directory.engine.verify_trace(signed_trace("2.7.0", kid))


def test_verify_trace_decode_errors(directory):
    text = signed_trace("2.7.0", "k")
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: "):
        directory.engine.verify_trace(text + " x")
    t = json.loads(text)
    del t["thought_id"]
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: "):
        directory.engine.verify_trace(json.dumps(t))


def test_verify_trace_unsupported_version_after_key_and_signature(directory):
    kid = new_id("agent")
    directory.insert_key(kid, PUB_B64)
    with pytest.raises(ValueError, match="^verify_unsupported_schema_version$"):
        directory.engine.verify_trace(signed_trace("2.7.10", kid, system_canonical))
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        directory.engine.verify_trace(signed_trace("2.7.10", new_id("absent"), system_canonical))


def test_closed_engine(backend_dsn):
    e = quarn_dizoziz.Engine(backend_dsn, "k")
    e.close()
    with pytest.raises(quarn_dizoziz.EngineClosed):
        e.verify_trace("{}")
    with pytest.raises(quarn_dizoziz.EngineClosed):
        e.verify_signed_key_record("{}", "strict")

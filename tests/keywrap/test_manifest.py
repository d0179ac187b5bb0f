"""Skill-import manifests signed in the test with the engine's local hybrid identity: a manifest
verifies only as signed; each signed member changed once, or either signature, answers False."""
import base64
import json

import pytest
from keywrap_support import b64


def signed_bytes(manifest):
    reduced = dict(manifest, signature={k: manifest["signature"][k] for k in ("algorithm", "key_id", "signed_at")})
    return json.dumps(reduced, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def sign(engine, manifest):
    message = signed_bytes(manifest)
    ed = engine.local_sign(message)
    manifest["signature"]["ed25519_sig_b64"] = b64(ed)
    manifest["signature"]["ml_dsa_65_sig_b64"] = b64(engine.local_pqc_sign(message + ed))
    return manifest


def fresh(engine):
    return sign(engine, {
        "skill_id": "translate-ü", "version": "1.4.2", "publisher_key_id": "pub-7",
        "content_sha256": "5" * 64, "content_size": 2**53 - 1, "issued_at": "2026-12-01T10:00:00Z",
        "signature": {"algorithm": "ed25519+ml_dsa_65", "key_id": "pub-7", "signed_at": "2026-12-01T10:00:01Z",
                      "ed25519_sig_b64": "", "ml_dsa_65_sig_b64": ""}})


def check(engine, manifest, ed=None, ml=None):
    return engine.verify_skill_import_manifest_b64(b64(json.dumps(manifest).encode()),
                                                   ed or engine.local_public_key_b64(),
                                                   ml or engine.local_pqc_public_key_b64())


def test_a_signed_manifest_verifies(engine):
    assert check(engine, fresh(engine)) is True


CHANGES = [
    ("skill_id", lambda m: m.update(skill_id="translate-u")),
    ("version", lambda m: m.update(version="1.4.3")),
    ("publisher_key_id", lambda m: m.update(publisher_key_id="pub-8")),
    ("publisher_key_id and key_id", lambda m: (m.update(publisher_key_id="pub-8"), m["signature"].update(key_id="pub-8"))),
    ("content_sha256", lambda m: m.update(content_sha256="4" + "5" * 63)),
    ("content_size", lambda m: m.update(content_size=2**53 - 2)),
    ("issued_at", lambda m: m.update(issued_at="2026-12-01T10:00:02Z")),
    ("key_id", lambda m: m["signature"].update(key_id="pub-8")),
    ("signed_at", lambda m: m["signature"].update(signed_at="2026-12-01T10:00:02Z")),
]


@pytest.mark.parametrize("name, change", CHANGES, ids=[c[0] for c in CHANGES])
def test_each_signed_member_changed_once_answers_false(engine, name, change):
    manifest = fresh(engine)
    change(manifest)
    assert check(engine, manifest) is False


@pytest.mark.parametrize("half", ["ed25519_sig_b64", "ml_dsa_65_sig_b64"])
def test_a_flipped_signature_byte_answers_false(engine, half):
    manifest = fresh(engine)
    raw = bytearray(base64.b64decode(manifest["signature"][half]))
    for i in (0, len(raw) // 2, len(raw) - 1):
        bad = bytearray(raw)
        bad[i] ^= 0x01
        manifest["signature"][half] = b64(bytes(bad))
        assert check(engine, manifest) is False


def test_another_publishers_keys_answer_false(engine):
    manifest = fresh(engine)
    other_ed = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="  # RFC 8032 test 2 public key
    assert check(engine, manifest, ed=other_ed) is False
    ml = bytearray(base64.b64decode(engine.local_pqc_public_key_b64()))
    ml[100] ^= 0x01
    assert check(engine, manifest, ml=b64(bytes(ml))) is False

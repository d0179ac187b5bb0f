"""Provenance chains and root binding through the Engine methods, on both backends: chains built
through the key write, the registration gate and self registration, with real signatures."""
import base64
import hashlib
import json
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from shape_check import mismatches


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    """The system's canonical form: sorted keys, no blanks, ASCII escapes."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def jcs(value):
    """RFC 8785 for the plain values used here: sorted keys, no blanks, raw UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def public_b64(private):
    return b64(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))


def record(key_id, private, signer_id, sign, identity_type="agent", body_form=canonical, pqc=None):
    """A key record for `key_id` (own key `private`), signed by `sign` (the key `signer_id`)."""
    envelope = {"purpose": "federation", "key_id": key_id, "note": "caf\u00e9"}
    body = body_form(envelope)
    signature = sign(body)
    r = {
        "key_id": key_id, "pubkey_ed25519_base64": public_b64(private), "algorithm": "hybrid",
        "identity_type": identity_type, "identity_ref": "ref-" + key_id, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(signature), "scrub_key_id": signer_id,
        "scrub_timestamp": "2026-01-01T00:00:00.5Z", "dizoziz_row_hash": "", "roles": [],
    }
    if pqc:
        r["pubkey_ml_dsa_65_base64"], r["scrub_signature_pqc"] = pqc(body, signature)
    return json.dumps({"record": r})


def put_chain(e, links):
    """A chain of `links` rows through the key write; returns the claimed key id, its key and the ids."""
    prefix = unique("c")
    keys = [Ed25519PrivateKey.generate() for _ in range(links)]
    ids = [f"{prefix}-{i}" for i in range(links)]
    root = links - 1
    e.put_public_key(record(ids[root], keys[root], ids[root], keys[root].sign, "steward"))
    for i in range(root - 1, -1, -1):
        e.put_public_key(record(ids[i], keys[i], ids[i + 1], keys[i + 1].sign))
    return ids[0], public_b64(keys[0]), ids


def described(name, text):
    """The answer `text` after holding it to the method reference's description of `name`."""
    value = json.loads(text)
    assert mismatches(value, name) == []
    return value


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


@pytest.mark.parametrize("links", [1, 63, 64])
def test_chains_up_to_sixty_four_links_confirm(eng, links):
    key_id, pub, ids = put_chain(eng, links)
    verdict = described("RootingVerdict", eng.root_binding(key_id, pub))
    assert verdict["verdict"] == "confirmed"
    chain = described("ProvenanceChain", eng.provenance_chain(key_id))
    assert verdict["chain"] == chain
    assert chain["key_id"] == key_id and chain["terminates_at_steward_bootstrap"] is True
    assert [link["key_id"] for link in chain["chain"]] == ids
    assert [link["is_self_signed"] for link in chain["chain"]] == [False] * (links - 1) + [True]
    assert chain["chain"][0]["scrub_timestamp"] == "2026-01-01T00:00:00.500+00:00"
    assert "pubkey_ml_dsa_65_base64" not in chain["chain"][0] and "scrub_signature_pqc" not in chain["chain"][0]


def test_sixty_five_links_are_over_depth(eng):
    key_id, pub, ids = put_chain(eng, 65)
    assert described("RootingVerdict", eng.root_binding(key_id, pub)) == \
        {"verdict": "rejected", "reason": "over_depth", "max_depth": 64}
    assert eng.root_binding(key_id, pub) == '{"verdict":"rejected","reason":"over_depth","max_depth":64}'
    with pytest.raises(q.VornQueryError) as info:
        eng.provenance_chain(key_id)
    assert str(info.value) == "provenance_chain: rooting_over_depth"
    # One row short of the root, the same chain is deep enough.
    second = json.loads(eng.lookup_public_key(ids[1]))["pubkey_ed25519_base64"]
    assert json.loads(eng.root_binding(ids[1], second))["verdict"] == "confirmed"


def test_refusals_are_verdicts(eng):
    key_id, pub, _ = put_chain(eng, 2)
    other = public_b64(Ed25519PrivateKey.generate())
    assert eng.root_binding(key_id, other) == json.dumps(
        {"verdict": "rejected", "reason": "pubkey_mismatch", "key_id": key_id,
         "claimed_pubkey_ed25519_base64": other, "directory_pubkey_ed25519_base64": pub}, separators=(",", ":"))
    assert eng.root_binding(key_id, pub.rstrip("=")).startswith('{"verdict":"rejected","reason":"pubkey_mismatch"')
    assert eng.root_binding("", pub) == '{"verdict":"rejected","reason":"unknown_key_id","key_id":""}'
    with pytest.raises(q.VornQueryError) as info:
        eng.provenance_chain(unique("nobody"))
    assert str(info.value) == "provenance_chain: rooting_unknown_key_id"
    # A root of any other identity type is returned by the walk and refused by the binding.
    private = Ed25519PrivateKey.generate()
    lone = unique("lone")
    eng.put_public_key(record(lone, private, lone, private.sign, "Steward"))
    assert json.loads(eng.provenance_chain(lone))["terminates_at_steward_bootstrap"] is False
    # Every rejection above is what the method reference describes.
    for claimed_key, claimed_pub in ((key_id, other), ("", pub), (lone, public_b64(private))):
        described("RootingVerdict", eng.root_binding(claimed_key, claimed_pub))
    assert json.loads(eng.root_binding(lone, public_b64(private))) == {
        "verdict": "rejected", "reason": "not_rooted_at_steward", "key_id": lone, "identity_type": "Steward"}


def test_arguments_and_closed_engine(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    for call in (lambda: e.provenance_chain(1), lambda: e.root_binding("k", None), lambda: e.root_binding("k")):
        with pytest.raises(TypeError):
            call()
    assert e.root_binding(key_id="x", claimed_pubkey_ed25519_base64="y").startswith('{"verdict":"rejected"')
    e.close()
    with pytest.raises(TypeError):
        e.provenance_chain(None)
    with pytest.raises(q.EngineClosed):
        e.provenance_chain("x")
    with pytest.raises(q.EngineClosed):
        e.root_binding("x", "y")


@pytest.fixture
def seeds(tmp_path):
    def make(name, size, byte):
        path = tmp_path / name
        path.write_bytes(bytes([byte]) * size)
        return str(path)
    return make


def test_registered_keys_confirm(backend_dsn, seeds):
    """A steward registered through self registration (system canonical form, completed by the cold
    path), and a key registered under it through the registration gate (RFC 8785 form, both halves)."""
    root_id = unique("steward")
    e = q.Engine(backend_dsn, unique("k"), local_key_id=root_id, local_key_path=seeds("ed", 32, 7),
                 local_pqc_key_id="lpk", local_pqc_key_path=seeds("pq", 32, 9))
    assert e.register_self_federation_key("steward", "root", registration_envelope_json='{"note":"caf\u00e9"}') == root_id
    # The cold path has completed the row before the registration returned.
    stored = json.loads(e.lookup_public_key(root_id))
    assert "pqc_completed_at" in stored
    assert "scrub_signature_pqc" in stored
    root_pub = stored["pubkey_ed25519_base64"]
    verdict = json.loads(e.root_binding(root_id, root_pub))
    assert verdict["verdict"] == "confirmed"
    assert verdict["chain"]["chain"][0]["scrub_signature_pqc"] == stored["scrub_signature_pqc"]

    pq_pub = e.local_pqc_public_key_b64()
    child, child_key = unique("child"), Ed25519PrivateKey.generate()
    e.register_federation_key(record(child, child_key, root_id, e.local_sign, body_form=jcs,
                                     pqc=lambda body, sig: (pq_pub, b64(e.local_pqc_sign(body + sig)))))
    verdict = json.loads(e.root_binding(child, public_b64(child_key)))
    assert verdict["verdict"] == "confirmed"
    assert [link["key_id"] for link in verdict["chain"]["chain"]] == [child, root_id]
    # A hybrid-pending key under the completed steward: its halves do not match its parent's.
    pending, pending_key = unique("pending"), Ed25519PrivateKey.generate()
    e.put_public_key(record(pending, pending_key, root_id, e.local_sign))
    assert json.loads(e.root_binding(pending, public_b64(pending_key))) == {
        "verdict": "rejected", "reason": "unsigned_provenance_link", "key_id": pending, "signed_by_key_id": root_id,
        "detail": "verify_hybrid_pqc_fields_mismatch"}

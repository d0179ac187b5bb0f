"""The nine methods over the engine's key-store signer and its local identity."""
import base64

import pytest
import quarn_dizoziz as q
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
NO_PQC = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"


@pytest.fixture
def seed_file(tmp_path):
    def make(name, byte):
        path = tmp_path / name
        path.write_bytes(bytes([byte]) * 32)
        return str(path)
    return make


@pytest.fixture
def hybrid(seed_file):
    return q.Engine("sqlite::memory:", "signer-a", local_key_id="lk", local_key_path=seed_file("ed", 1),
                    local_pqc_key_id="lpk", local_pqc_key_path=seed_file("pq", 2))


def test_key_store_signer_signs_p256(hybrid):
    pub = base64.b64decode(hybrid.public_key_b64())
    assert len(pub) == 65 and pub[0] == 4
    sig = hybrid.sign(b"hello")
    assert len(sig) == 64
    assert hybrid.sign(b"hello") == sig  # deterministic nonces
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    key.verify(der, b"hello", ec.ECDSA(hashes.SHA256()))
    with pytest.raises(InvalidSignature):
        key.verify(der, b"other", ec.ECDSA(hashes.SHA256()))
    assert hybrid.keyring_storage_kind() == "software_file"


def test_local_identity(hybrid):
    assert hybrid.local_key_id() == "lk"
    assert hybrid.local_pqc_key_id() == "lpk"
    pub_b64 = hybrid.local_public_key_b64()
    assert len(pub_b64) == 44 and pub_b64.endswith("=") and not pub_b64.endswith("==")
    sig = hybrid.local_sign(b"")
    assert len(sig) == 64 and hybrid.local_sign(b"") == sig
    Ed25519PublicKey.from_public_bytes(base64.b64decode(pub_b64)).verify(sig, b"")
    pq_b64 = hybrid.local_pqc_public_key_b64()
    assert len(pq_b64) == 2604 and pq_b64.endswith("=") and not pq_b64.endswith("==")
    pq_sig = hybrid.local_pqc_sign(b"")
    assert len(pq_sig) == 3309
    assert hybrid.local_pqc_sign(b"") == pq_sig


def test_ed25519_only_identity(seed_file):
    e = q.Engine("sqlite::memory:", "signer-b", local_key_id="lk", local_key_path=seed_file("ed", 3))
    assert len(e.local_sign(b"x")) == 64
    assert len(e.local_public_key_b64()) == 44
    for method in (e.local_pqc_key_id, e.local_pqc_public_key_b64):
        with pytest.raises(ValueError) as info:
            method()
        assert str(info.value) == NO_PQC
    with pytest.raises(ValueError) as info:
        e.local_pqc_sign(b"x")
    assert str(info.value) == "PQC local not configured (set pqc_key_id + pqc_key_path)"


@pytest.mark.parametrize("method,args,message", [
    ("local_sign", (b"x",), NO_LOCAL),
    ("local_key_id", (), NO_LOCAL),
    ("local_public_key_b64", (), NO_LOCAL),
    ("local_pqc_sign", (b"x",), NO_PQC),
    ("local_pqc_key_id", (), NO_PQC),
    ("local_pqc_public_key_b64", (), NO_PQC),
])
def test_refusals_without_a_local_identity(method, args, message):
    e = q.Engine("sqlite::memory:", "signer-c")
    with pytest.raises(ValueError) as info:
        getattr(e, method)(*args)
    assert str(info.value) == message


def test_guards_and_argument_checks(hybrid):
    with pytest.raises(TypeError) as info:
        hybrid.local_sign(bytearray(b"x"))
    assert info.value.__notes__ == ["while processing 'message'"]
    with pytest.raises(TypeError):
        hybrid.sign("text")
    hybrid.close()
    assert hybrid.keyring_storage_kind() == "software_file"
    with pytest.raises(TypeError):
        hybrid.local_sign(bytearray(b"x"))  # the argument is reported before the closed engine
    for call in (lambda: hybrid.sign(b"x"), hybrid.public_key_b64, lambda: hybrid.local_sign(b"x"),
                 hybrid.local_key_id, hybrid.local_pqc_public_key_b64):
        with pytest.raises(q.EngineClosed):
            call()


def test_the_same_signing_key_id_keeps_its_key_across_engines():
    first = q.Engine("sqlite::memory:", "stable-id").public_key_b64()
    q.reset_engine()
    assert q.Engine("sqlite::memory:", "stable-id").public_key_b64() == first

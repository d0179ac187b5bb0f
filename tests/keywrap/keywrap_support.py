"""Helpers of the key-wrapping tests: the pinned vectors and an independent implementation
of the formats (hmac, hashlib and python3-cryptography only)."""
import base64
import hashlib
import hmac
import json
import pathlib

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VECTORS = json.loads((pathlib.Path(__file__).parent / "vectors.json").read_text())


def vec(name):
    return bytes.fromhex(VECTORS[name])


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


# ---- RFC 5869 and RFC 9180, written from the RFCs ---------------------------------------------

def extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def expand(prk, info, length):
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


KEM_SUITE = b"KEM\x00\x20"
HPKE_SUITE = b"HPKE\x00\x20\x00\x01\x00\x02"


def labeled_extract(suite, salt, label, ikm):
    return extract(salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(suite, prk, label, info, length):
    return expand(prk, length.to_bytes(2, "big") + b"HPKE-v1" + suite + label + info, length)


def derive_x25519_secret(ikm):
    return labeled_expand(KEM_SUITE, labeled_extract(KEM_SUITE, b"", b"dkp_prk", ikm), b"sk", b"", 32)


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def hpke_encap(eph_secret, recipient_public):
    enc = x25519_public(eph_secret)
    dh = x25519(eph_secret, recipient_public)
    prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh)
    return enc, labeled_expand(KEM_SUITE, prk, b"shared_secret", enc + recipient_public, 32)


def hpke_key_schedule(shared_secret, info):
    context = (b"\x00" + labeled_extract(HPKE_SUITE, b"", b"psk_id_hash", b"")
               + labeled_extract(HPKE_SUITE, b"", b"info_hash", info))
    secret = labeled_extract(HPKE_SUITE, shared_secret, b"secret", b"")
    return (labeled_expand(HPKE_SUITE, secret, b"key", context, 32),
            labeled_expand(HPKE_SUITE, secret, b"base_nonce", context, 12))


def v1_wrap(dek, recipient_public, eph_secret):
    enc, ss = hpke_encap(eph_secret, recipient_public)
    key, nonce = hpke_key_schedule(ss, b"quarn-dek-wrap-v1")
    return enc + AESGCM(key).encrypt(nonce, dek, b"")


def v1_unwrap(wrapped, recipient_secret):
    enc, sealed = wrapped[:32], wrapped[32:]
    dh = x25519(recipient_secret, enc)
    prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh)
    ss = labeled_expand(KEM_SUITE, prk, b"shared_secret", enc + x25519_public(recipient_secret), 32)
    key, nonce = hpke_key_schedule(ss, b"quarn-dek-wrap-v1")
    return AESGCM(key).decrypt(nonce, sealed, b"")


def combiner(label, ss_m, ss_x, ct_x, pk_x, info, length):
    return expand(extract(label, ss_m + ss_x + ct_x + pk_x), info, length)

"""DEK wrapping (v1 and v2) and the two key exchanges: pinned vectors recomputed independently,
round trips both ways, and tamper detection."""
import json
import os

import pytest
from keywrap_support import (VECTORS, b64, combiner, derive_x25519_secret, hpke_encap, unb64, v1_unwrap, v1_wrap, vec,
                      x25519, x25519_public)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OPEN_FAILED = "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"


def test_dhkem_reproduces_the_rfc9180_a1_values():
    sk_e, sk_r = derive_x25519_secret(vec("ikmE")), derive_x25519_secret(vec("ikmR"))
    assert (sk_e.hex(), sk_r.hex(), x25519_public(sk_r).hex()) == (VECTORS["skEm"], VECTORS["skRm"], VECTORS["pkRm"])
    enc, ss = hpke_encap(sk_e, x25519_public(sk_r))
    assert (enc.hex(), ss.hex()) == (VECTORS["enc"], VECTORS["shared_secret"])


def test_pinned_v1_wrap_is_the_rfc9180_seal_and_unwraps(engine, keys):
    wrapped = v1_wrap(keys["dek"], keys["pk_r"], keys["sk_e"])
    assert wrapped.hex() == VECTORS["v1_wrapped"] and len(wrapped) == 80
    assert engine.unwrap_dek_b64(b64(wrapped), b64(keys["sk_r"])) == b64(keys["dek"])


def test_v1_round_trips_with_the_independent_routine(engine, keys):
    dek = os.urandom(32)
    wrapped = unb64(engine.wrap_dek_for_recipient_b64(b64(dek), b64(keys["pk_r"])))
    assert len(wrapped) == 80 and v1_unwrap(wrapped, keys["sk_r"]) == dek
    theirs = v1_wrap(dek, keys["pk_r"], os.urandom(32))
    assert engine.unwrap_dek_b64(b64(theirs), b64(keys["sk_r"])) == b64(dek)
    # A fresh ephemeral key for every wrap.
    assert engine.wrap_dek_for_recipient_b64(b64(dek), b64(keys["pk_r"])) != b64(wrapped)


def test_pinned_v2_wrap_recomputed_from_the_combiner(engine, keys):
    ct_m, ss_m = vec("ml_kem_ct"), vec("ml_kem_ss")
    ss_x = x25519(keys["sk_e"], keys["pk_r"])
    okm = combiner(b"quarn-dek-wrap-v2", ss_m, ss_x, keys["ct_x"], keys["pk_r"], b"aead", 44)
    sealed = AESGCM(okm[:32]).encrypt(okm[32:], keys["dek"], b"")
    expected = ct_m + keys["ct_x"] + sealed
    assert expected.hex() == VECTORS["v2_wrapped"] and len(expected) == 1168
    assert engine.unwrap_dek_v2_b64(b64(expected), b64(keys["sk_r"]), b64(keys["seed"])) == b64(keys["dek"])


def test_v2_round_trip(engine, keys):
    dek = os.urandom(32)
    wrapped = engine.wrap_dek_for_recipient_v2_b64(b64(dek), b64(keys["pk_r"]), b64(keys["ek"]))
    assert len(unb64(wrapped)) == 1168
    assert engine.unwrap_dek_v2_b64(wrapped, b64(keys["sk_r"]), b64(keys["seed"])) == b64(dek)


def test_pinned_exchanges_recomputed_from_the_combiner(engine, keys):
    ss_x = x25519(keys["sk_e"], keys["pk_r"])
    hybrid = combiner(b"quarn-kex-hybrid-v1", vec("ml_kem_ss"), ss_x, keys["ct_x"], keys["pk_r"], b"secret", 32)
    classical = combiner(b"quarn-kex-classical-v1", b"", ss_x, keys["ct_x"], keys["pk_r"], b"secret", 32)
    pinned_h, pinned_c = json.loads(VECTORS["hybrid_kex_json"]), json.loads(VECTORS["classical_kex_json"])
    assert pinned_h["shared_secret_b64"] == b64(hybrid)
    assert pinned_h["message"] == {"version": 1, "x25519_b64": b64(keys["ct_x"]),
                                   "ml_kem_768_ciphertext_b64": b64(vec("ml_kem_ct"))}
    assert pinned_c == {"message": {"version": 1, "x25519_b64": b64(keys["ct_x"])}, "shared_secret_b64": b64(classical)}
    assert engine.respond_hybrid_kex_b64(json.dumps(pinned_h["message"]), b64(keys["sk_r"]),
                                         b64(keys["seed"])) == b64(hybrid)
    assert engine.respond_classical_kex_b64(json.dumps(pinned_c["message"]), b64(keys["sk_r"])) == b64(classical)


def test_exchanges_agree_on_both_sides(engine, keys):
    out = json.loads(engine.initiate_hybrid_kex_b64(b64(keys["pk_r"]), b64(keys["ek"])))
    assert list(out) == ["message", "shared_secret_b64"] and out["message"]["version"] == 1
    msg = json.dumps(out["message"])
    assert engine.respond_hybrid_kex_b64(msg, b64(keys["sk_r"]), b64(keys["seed"])) == out["shared_secret_b64"]
    out = json.loads(engine.initiate_classical_kex_b64(b64(keys["pk_r"])))
    assert list(out["message"]) == ["version", "x25519_b64"]
    ct_x = unb64(out["message"]["x25519_b64"])
    expected = combiner(b"quarn-kex-classical-v1", b"", x25519(keys["sk_r"], ct_x), ct_x, keys["pk_r"], b"secret", 32)
    assert out["shared_secret_b64"] == b64(expected)
    assert engine.respond_classical_kex_b64(json.dumps(out["message"]), b64(keys["sk_r"])) == b64(expected)


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_every_flipped_bit_and_a_wrong_secret_fail_the_tag(engine, keys, version):
    seed = b64(keys["seed"])
    if version == "v1":
        wrapped, method = vec("v1_wrapped"), "unwrap_dek_b64"
        unwrap = lambda w, sk: engine.unwrap_dek_b64(b64(w), b64(sk))  # noqa: E731
    else:
        wrapped, method = vec("v2_wrapped"), "unwrap_dek_v2_b64"
        unwrap = lambda w, sk: engine.unwrap_dek_v2_b64(b64(w), b64(sk), seed)  # noqa: E731
    messages = set()
    for bit in range(len(wrapped) * 8):
        bad = bytearray(wrapped)
        bad[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError) as info:
            unwrap(bytes(bad), keys["sk_r"])
        messages.add(str(info.value))
    with pytest.raises(ValueError) as info:
        unwrap(wrapped, derive_x25519_secret(b"someone else"))
    messages.add(str(info.value))
    assert messages == {f"{method}: {OPEN_FAILED}"}


def test_a_wrong_ml_kem_seed_fails_the_tag(engine, keys):
    with pytest.raises(ValueError, match="^unwrap_dek_v2_b64: AES-256-GCM open failed"):
        engine.unwrap_dek_v2_b64(b64(vec("v2_wrapped")), b64(keys["sk_r"]), b64(bytes(64)))

"""Malformed arguments are ValueError before any computation, with the argument or record named
first; and all twelve methods work on a closed engine and in a forked child."""
import base64
import json
import os

import pytest
import quarn_dizoziz as q
from keywrap_support import VECTORS, b64, derive_x25519_secret, vec, x25519_public

SK = b64(derive_x25519_secret(vec("ikmR")))
PK = b64(x25519_public(derive_x25519_secret(vec("ikmR"))))
EK, SEED, DEK = b64(vec("ml_kem_ek")), b64(vec("ml_kem_seed")), b64(vec("dek"))
V1, V2 = b64(vec("v1_wrapped")), b64(vec("v2_wrapped"))
HYBRID_MSG = json.loads(VECTORS["hybrid_kex_json"])["message"]
LEAF = {"locale": "en", "namespace": "ui", "key": "k", "value": "v", "revision": 1}
SMALL_ORDER = "X25519 public key of small order"


def noncanonical(text):
    """The same Base64 with non-zero bits after the last byte."""
    i = text.index("=") - 1
    return text[:i] + ("C" if text[i] == "B" else "B") + text[i + 1:]


def high_coefficient(ek):
    raw = bytearray(base64.b64decode(ek))
    raw[0], raw[1] = 0xFF, raw[1] | 0x0F  # the first 12-bit coefficient becomes 4095
    return b64(bytes(raw))


def manifest_b64(**changes):
    m = {"skill_id": "s", "version": "1", "publisher_key_id": "p", "content_sha256": "0" * 64, "content_size": 1,
         "issued_at": "t", "signature": {"algorithm": "ed25519+ml_dsa_65", "key_id": "p", "signed_at": "t",
                                         "ed25519_sig_b64": b64(bytes(64)), "ml_dsa_65_sig_b64": b64(bytes(3309))}}
    for k, v in changes.items():
        if k in m["signature"]:
            m["signature"][k] = v
        elif v is None:
            del m[k]
        else:
            m[k] = v
    return b64(json.dumps(m).encode())


def proof(**changes):
    p = {"leaf": LEAF, "leaf_index": 0, "tree_size": 1, "audit_path_hex": [], "root_hex": "0" * 64}
    p.update(changes)
    return json.dumps(p)


# (method, arguments, message; a message ending in "…" is a prefix).
CASES = [
    ("wrap_dek_for_recipient_b64", (b64(bytes(31)), PK), "dek_b64 decode: expected 32 bytes, got 31"),
    ("wrap_dek_for_recipient_b64", (noncanonical(DEK), PK), "dek_b64 base64 decode: Invalid last symbol …"),
    ("wrap_dek_for_recipient_b64", (DEK, b64(bytes(32))), "recipient_x25519_b64 decode: " + SMALL_ORDER),
    ("wrap_dek_for_recipient_b64", (DEK, b64(b"\xee" + b"\xff" * 31)), "recipient_x25519_b64 decode: " + SMALL_ORDER),
    ("wrap_dek_for_recipient_b64", (DEK, PK + " "), "recipient_x25519_b64 base64 decode: …"),
    ("unwrap_dek_b64", (V2, SK), "wrapped_b64 decode: expected 80 bytes, got 1168"),
    ("unwrap_dek_b64", (V1, b64(bytes(31))), "x25519_secret_b64 decode: expected 32 bytes, got 31"),
    ("wrap_dek_for_recipient_v2_b64", (DEK, PK, high_coefficient(EK)),
     "recipient_ml_kem_768_b64 decode: Invalid public key: ML-KEM-768: encapsulation key has a coefficient not below q"),
    ("wrap_dek_for_recipient_v2_b64", (DEK, PK, b64(vec("ml_kem_ek")[:-1])),
     "recipient_ml_kem_768_b64 decode: expected 1184 bytes, got 1183"),
    ("wrap_dek_for_recipient_v2_b64", (DEK, b64(bytes([1]) + bytes(31)), EK),
     "recipient_x25519_b64 decode: " + SMALL_ORDER),
    ("unwrap_dek_v2_b64", (V1, SK, SEED), "wrapped_b64 decode: expected 1168 bytes, got 80"),
    ("unwrap_dek_v2_b64", (V2, SK, b64(bytes(32))), "ml_kem_768_seed_b64 decode: expected 64 bytes, got 32"),
    ("initiate_hybrid_kex_b64", (PK, high_coefficient(EK)), "peer_ml_kem_768_b64 decode: Invalid public key: …"),
    ("initiate_classical_kex_b64", (b64(bytes(32)),), "peer_x25519_b64 decode: " + SMALL_ORDER),
    ("respond_hybrid_kex_b64", (json.dumps(dict(HYBRID_MSG, version=2)), SK, SEED),
     "HybridHandshakeMsgB64 decode: unsupported version 2"),
    ("respond_hybrid_kex_b64", ('{"version":1,"x25519_b64":"%s"}' % PK, SK, SEED),
     "HybridHandshakeMsgB64 decode: missing field `ml_kem_768_ciphertext_b64` at line 1 column …"),
    ("respond_hybrid_kex_b64", (json.dumps(dict(HYBRID_MSG, ml_kem_768_ciphertext_b64=PK)), SK, SEED),
     "ml_kem_768_ciphertext_b64 decode: expected 1088 bytes, got 32"),
    ("respond_classical_kex_b64", ('{"version":2,"x25519_b64":"%s"}' % PK, SK),
     "ClassicalHandshakeMsgB64 decode: unsupported version 2"),
    ("respond_classical_kex_b64", ('{"version":1,"x25519_b64":"%s"}' % b64(bytes(32)), SK),
     "x25519_b64 decode: " + SMALL_ORDER),
    ("respond_classical_kex_b64", ('[1,"%s",3]' % PK, SK), "ClassicalHandshakeMsgB64 decode: trailing characters …"),
    ("locale_leaf_hash_hex", (json.dumps({k: v for k, v in LEAF.items() if k != "revision"}),),
     "LocaleLeaf decode: missing field `revision` at line 1 column …"),
    ("locale_leaf_hash_hex", ('["en","ui","k","v",1,2]',), "LocaleLeaf decode: trailing characters at line 1 column …"),
    ("locale_leaf_hash_hex", ('["en","ui","k","v"]',),
     "LocaleLeaf decode: invalid length 4, expected struct LocaleLeaf with 5 elements …"),
    ("locale_leaf_hash_hex", (json.dumps(dict(LEAF, revision=2**53)),),
     "LocaleLeaf decode: revision 9007199254740992 exceeds 2^53-1"),
    ("locale_leaf_hash_hex", (json.dumps(dict(LEAF, value="a\0b")),), "LocaleLeaf decode: text holds U+0000"),
    ("locale_merkle_root_hex", ("[]",), "leaves_json decode: at least one leaf is required"),
    ("locale_merkle_root_hex", (json.dumps([LEAF, dict(LEAF, key="k\0")]),), "LocaleLeaf decode: text holds U+0000"),
    ("verify_locale_inclusion_json", (proof(tree_size=2, audit_path_hex=["zz" * 32]), "0" * 64),
     "audit_path_hex hex decode: …"),
    ("verify_locale_inclusion_json", (proof(tree_size=2, audit_path_hex=["AB" * 32]), "0" * 64),
     "audit_path_hex hex decode: upper-case digit at position 0"),
    ("verify_locale_inclusion_json", (proof(tree_size=2, audit_path_hex=["ab" * 31]), "0" * 64),
     "audit_path_hex decode: expected 32 bytes, got 31"),
    ("verify_locale_inclusion_json", (proof(leaf_index=3, tree_size=3), "0" * 64),
     "LocaleInclusionProof decode: leaf_index 3 is not below tree_size 3"),
    ("verify_locale_inclusion_json", (proof(tree_size=2**63, audit_path_hex=["00" * 32] * 65), "0" * 64),
     "LocaleInclusionProof decode: audit path of 65 entries exceeds 64"),
    ("verify_locale_inclusion_json", (proof(), "0" * 62), "trusted_root_hex decode: expected 32 bytes, got 31"),
    ("verify_skill_import_manifest_b64", ("e30", PK, PK), "manifest_b64 base64 decode: …"),
    ("verify_skill_import_manifest_b64", (manifest_b64(signature=None), PK, PK),
     "SkillImportManifest decode: missing field `signature` at line 1 column …"),
    ("verify_skill_import_manifest_b64", (manifest_b64(algorithm="ed25519"), PK, PK),
     'ManifestSignature decode: unsupported algorithm "ed25519" (expected "ed25519+ml_dsa_65")'),
    ("verify_skill_import_manifest_b64", (manifest_b64(content_size=2**53), PK, PK),
     "SkillImportManifest decode: content_size 9007199254740992 exceeds 2^53-1"),
    ("verify_skill_import_manifest_b64", (manifest_b64(skill_id="a\0"), PK, PK),
     "SkillImportManifest decode: text holds U+0000"),
    ("verify_skill_import_manifest_b64", (manifest_b64(ed25519_sig_b64=b64(bytes(63))), PK, PK),
     "ed25519_sig_b64 decode: expected 64 bytes, got 63"),
    ("verify_skill_import_manifest_b64", (manifest_b64(), b64(bytes(31)), PK),
     "ed25519_pubkey_b64 decode: expected 32 bytes, got 31"),
    ("verify_skill_import_manifest_b64", (manifest_b64(), PK, PK), "ml_dsa_65_pubkey_b64 decode: expected 1952 bytes, got 32"),
]


@pytest.mark.parametrize("method, args, message", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_malformed_arguments_are_value_errors(engine, method, args, message):
    with pytest.raises(ValueError) as info:
        getattr(engine, method)(*args)
    if message.endswith("…"):
        assert str(info.value).startswith(message[:-1])
    else:
        assert str(info.value) == message


def exercise(e):
    """All twelve methods once; returns the names of those that answered wrongly."""
    wrong = []
    root = e.locale_merkle_root_hex(json.dumps([LEAF]))
    checks = {
        "wrap_v1": len(base64.b64decode(e.wrap_dek_for_recipient_b64(DEK, PK))) == 80,
        "unwrap_v1": e.unwrap_dek_b64(V1, SK) == DEK,
        "wrap_v2": len(base64.b64decode(e.wrap_dek_for_recipient_v2_b64(DEK, PK, EK))) == 1168,
        "unwrap_v2": e.unwrap_dek_v2_b64(V2, SK, SEED) == DEK,
        "initiate_hybrid": "shared_secret_b64" in json.loads(e.initiate_hybrid_kex_b64(PK, EK)),
        "respond_hybrid": e.respond_hybrid_kex_b64(json.dumps(HYBRID_MSG), SK, SEED)
        == json.loads(VECTORS["hybrid_kex_json"])["shared_secret_b64"],
        "initiate_classical": "shared_secret_b64" in json.loads(e.initiate_classical_kex_b64(PK)),
        "respond_classical": e.respond_classical_kex_b64(
            json.dumps(json.loads(VECTORS["classical_kex_json"])["message"]), SK)
        == json.loads(VECTORS["classical_kex_json"])["shared_secret_b64"],
        "leaf": e.locale_leaf_hash_hex(json.dumps(LEAF)) == root,
        "verify": e.verify_locale_inclusion_json(proof(root_hex=root), root) is True,
        "manifest": e.verify_skill_import_manifest_b64(manifest_b64(), PK, b64(bytes(1952))) is False,
    }
    wrong.extend(name for name, ok in checks.items() if not ok)
    return wrong


def test_all_methods_work_on_a_closed_engine_and_in_a_forked_child(engine):
    assert exercise(engine) == []
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with pytest.raises(q.EngineUsedAcrossFork):
                engine.local_pqc_sign(b"x")
            code = 0 if exercise(engine) == [] else 2
        except BaseException:  # noqa: BLE001
            code = 3
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    engine.close()
    assert exercise(engine) == []
    with pytest.raises(q.EngineClosed):
        engine.local_pqc_sign(b"x")

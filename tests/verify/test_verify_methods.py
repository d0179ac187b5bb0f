"""Engine methods of canonical forms and signature verification."""
import base64
import hashlib
import json
import os

import pytest

import quarn_dizoziz

VECTORS_PATH = os.path.join(os.path.dirname(__file__), "hybrid_vectors.json")


@pytest.fixture
def engine():
    e = quarn_dizoziz.Engine("sqlite::memory:", "k")
    yield e
    e.close()


@pytest.fixture(scope="module")
def vectors():
    with open(VECTORS_PATH, encoding="utf-8") as f:
        return json.load(f)


def python_canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


# --- canonical JSON -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"b":1,"a":[true,null,"x"]}', b'{"a":[true,null,"x"],"b":1}'),
        ('{"signature":"s","signature_pqc":"p","body":{"signature":"t"}}', b'{"body":{"signature":"t"}}'),
        ('["signature"]', b'["signature"]'),
        ('{"a":1,"a":2}', b'{"a":2}'),
        (' { "x" : [ ] , "y" : { } } ', b'{"x":[],"y":{}}'),
        ('[1.50,1E2,1e+2,-0,-0.0,18446744073709551615,123456789012345678901]',
         b'[1.50,1E2,1e+2,0,-0.0,18446744073709551615,123456789012345678901]'),
        ('"\\u00e9\\ud83d\\ude00\\u007f/\\t\\u000b"', b'"\\u00e9\\ud83d\\ude00\\u007f/\\t\\u000b"'),
        ('{"z":1,"\\u00e9":2}', b'{"z":1,"\\u00e9":2}'),
        ('{"\\ud83d\\ude00":1,"\\uffff":2}', b'{"\\uffff":2,"\\ud83d\\ude00":1}'),
    ],
)
def test_canonicalize_envelope_for_signing_golden(engine, text, expected):
    assert engine.canonicalize_envelope_for_signing(text) == expected


@pytest.mark.parametrize(
    "value",
    [
        {"b": "x\u00e9\u2028", "a": ["\t", "\x0b", "/", "\"\\"], "c": {"é": None, "z": True}},
        {"key with spaces": "\U0001f600 and \x7f", "n": 5, "neg": -12},
        ["\x00\x01\x1f", "ascii"],
    ],
)
def test_canonical_form_matches_python_json_dumps(engine, value):
    # Python's sort is by code point, which equals the bytewise UTF-8 order used here.
    assert engine.canonicalize_envelope_for_signing(json.dumps(value)) == python_canonical(value)


def test_canonical_nesting_limit(engine):
    assert engine.canonicalize_envelope_for_signing("[" * 127 + "]" * 127) == ("[" * 127 + "]" * 127).encode()
    with pytest.raises(ValueError, match=r"^envelope JSON decode: .* at line 1 column \d+$"):
        engine.canonicalize_envelope_for_signing("[" * 128 + "]" * 128)


@pytest.mark.parametrize("text", ['{"a":1} x', "{", '"\\ud800"', "", "[1,]"])
def test_canonical_decode_errors(engine, text):
    with pytest.raises(ValueError, match=r"^envelope JSON decode: .+ at line \d+ column \d+$"):
        engine.canonicalize_envelope_for_signing(text)


def test_body_sha256(engine):
    assert engine.body_sha256(b"") == hashlib.sha256(b"").digest()
    assert engine.body_sha256(b" {\"a\": 1}") == hashlib.sha256(b" {\"a\": 1}").digest()
    with pytest.raises(TypeError):
        engine.body_sha256("text")


# --- RFC 8785 -----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"b":1,"a":2}', b'{"a":2,"b":1}'),
        ('{"a!":1,"a":2}', b'{"a":2,"a!":1}'),
        ('{"\\ufb33":1,"\\ud83d\\ude00":2}', '{"\U0001f600":2,"\ufb33":1}'.encode()),
        ('{"1":1,"\\r":2}', b'{"\\r":2,"1":1}'),
        ("[1.0,1e2,100e-2,-0,0.1,0.000001,0.0000001,1e20,1e21,1e23]",
         b"[1,100,1,0,0.1,0.000001,1e-7,100000000000000000000,1e+21,1e+23]"),
        ("[123456789012345678901,9007199254740993,333333333.33333329,5e-324,1.7976931348623157e308,1e-400]",
         b"[123456789012345680000,9007199254740992,333333333.3333333,5e-324,1.7976931348623157e+308,0]"),
        ('"\\b\\u001f\\u007f/\\u00e9"', '"\\b\\u001f\x7f/\u00e9"'.encode()),
        ("[]", b"[]"),
        ("{}", b"{}"),
        ('"x"', b'"x"'),
        ('{"signature":"s","é":1}', '{"signature":"s","é":1}'.encode()),
    ],
)
def test_canonicalize_envelope_jcs(engine, text, expected):
    assert engine.canonicalize_envelope(text) == expected


@pytest.mark.parametrize("text", ["1e400", '{"a":[-1e400]}'])
def test_canonicalize_envelope_refuses_infinite_numbers(engine, text):
    with pytest.raises(RuntimeError) as info:
        engine.canonicalize_envelope(text)
    assert str(info.value) == (
        "canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): "
        "Integrity check error: JCS canonicalization failed: invalid float value"
    )


def test_two_canonical_forms_differ(engine):
    text = '{"\\u00e9":1.0}'
    assert engine.canonicalize_envelope(text) != engine.canonicalize_envelope_for_signing(text)


def test_canonicalize_envelope_decode_error(engine):
    with pytest.raises(ValueError, match=r"^envelope JSON decode: "):
        engine.canonicalize_envelope("{]")


# --- envelope surface rules ----------------------------------------------------------------------

NOW = "2026-01-02T02:59:05.678Z"


@pytest.mark.parametrize(
    "envelope, message",
    [
        ({"signed_at": "2026-01-02T03:04:05.678Z"}, None),
        ({"signed_at": "2026-01-02T03:04:05.679Z"},
         'signed_at_in_future: ZOL §0.7 signed_at in future: "2026-01-02T03:04:05.679Z" (300s ahead of now)'),
        ({"created_at": "2026-01-02T03:04:05.678+00:00"},
         'canonicalization_timestamp: ZOL §0.5 invalid datetime: "2026-01-02T03:04:05.678+00:00" — '
         "length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"),
        ({"created_at": "2026-02-30T03:04:05.678Z"},
         'canonicalization_timestamp: ZOL §0.5 invalid datetime: "2026-02-30T03:04:05.678Z" — '
         "RFC3339 parse failed (invalid calendar values?)"),
        ({"created_at": "2026-01-02 03:04:05.678Z"}, None),
        ({"sha256_hex": "ABCD"},
         'canonicalization_hex: ZOL §0.6 invalid hex: "ABCD" — uppercase digit \'A\' at position 0 '
         "(ZOL §0.6: hex MUST be lowercase)"),
        ({"signature": "ab+/"}, None),
        ({"hash": "abc"},
         'canonicalization_hex: ZOL §0.6 invalid hex: "abc" — odd hex length 3 (not a whole-byte sequence)'),
        ({"original_content_hash": "XYZ", "created_at": 5, "x_at": None}, None),
        ({"items": [{"a_hex": "0g"}]},
         'canonicalization_hex: ZOL §0.6 invalid hex: "0g" — non-hex character \'g\' at position 1'),
    ],
)
def test_validate_envelope_canonical_form(engine, envelope, message):
    if message is None:
        assert engine.validate_envelope_canonical_form(json.dumps(envelope), NOW) is None
    else:
        with pytest.raises(ValueError) as info:
            engine.validate_envelope_canonical_form(json.dumps(envelope), now_iso=NOW)
        assert str(info.value) == message


def test_validate_envelope_now_handling(engine):
    # Without now_iso the clock is used: a signed_at far in the past passes, far ahead fails.
    assert engine.validate_envelope_canonical_form('{"signed_at":"2001-01-01T00:00:00.000Z"}') is None
    with pytest.raises(ValueError, match="^signed_at_in_future: "):
        engine.validate_envelope_canonical_form('{"signed_at":"2999-01-01T00:00:00.000Z"}')
    with pytest.raises(ValueError, match="^validate_envelope_canonical_form now_iso parse: "):
        engine.validate_envelope_canonical_form("{}", "yesterday")
    # The envelope is read first.
    with pytest.raises(ValueError, match="^envelope JSON decode: "):
        engine.validate_envelope_canonical_form("{", "yesterday")
    assert engine.validate_envelope_canonical_form('"2026-01-02T03:04:05Z"', NOW) is None


# --- hybrid verification -------------------------------------------------------------------------

def test_vectors_cross_checked_by_an_outside_ed25519(vectors):
    ed = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
    key = ed.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(vectors["ed25519_seed_hex"]))
    assert base64.b64encode(key.sign(vectors["message"].encode())).decode() == vectors["ed25519_sig_b64"]
    from cryptography.hazmat.primitives import serialization

    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert base64.b64encode(raw).decode() == vectors["ed25519_pubkey_b64"]


def hybrid(engine, v, *, ed_sig=None, pq_sig="absent", pq_pub="absent", policy="strict", window=None, age=None,
           message=None):
    return engine.verify_hybrid(
        (message if message is not None else v["message"]).encode(),
        ed_sig if ed_sig is not None else v["ed25519_sig_b64"],
        v["ml_dsa_65_sig_b64"] if pq_sig == "absent" else pq_sig,
        v["ed25519_pubkey_b64"],
        v["ml_dsa_65_pubkey_b64"] if pq_pub == "absent" else pq_pub,
        policy,
        window,
        age,
    )


@pytest.mark.parametrize("policy, window", [("strict", None), ("ed25519_fallback", None), ("soft_freshness", 1.0)])
def test_verify_hybrid_full(engine, vectors, policy, window):
    assert hybrid(engine, vectors, policy=policy, window=window) == {"outcome": "hybrid_verified",
                                                                      "row_age_seconds": None}


def test_verify_hybrid_pending_outcomes(engine, vectors):
    v = vectors
    assert hybrid(engine, v, pq_sig=None, pq_pub=None, policy="ed25519_fallback") == {
        "outcome": "ed25519_fallback", "row_age_seconds": None}
    r = hybrid(engine, v, pq_sig=None, pq_pub=None, policy="soft_freshness", window=60, age=59.999)
    assert r["outcome"] == "ed25519_hybrid_pending"
    assert r["row_age_seconds"] == pytest.approx(59.999)
    assert list(r) == ["outcome", "row_age_seconds"]


def flip_first(text):
    return ("B" if text[0] == "A" else "A") + text[1:]


@pytest.mark.parametrize(
    "case, token",
    [
        (dict(pq_sig="x", pq_pub=None, ed_sig="not base64!"), "verify_hybrid_pqc_fields_mismatch"),
        (dict(pq_sig=None), "verify_hybrid_pqc_fields_mismatch"),
        (dict(pq_sig=None, pq_pub=None, ed_sig="unpadded"), "verify_hybrid_base64"),
        (dict(pq_sig=None, pq_pub=None, ed_sig=base64.b64encode(b"\x01" * 63).decode()),
         "verify_hybrid_invalid_length"),
        (dict(pq_sig=None, pq_pub=None), "verify_hybrid_pending_rejected"),
        (dict(pq_sig=None, pq_pub=None, ed_sig="flip"), "verify_hybrid_crypto"),
        (dict(pq_sig=None, pq_pub=None, policy="soft_freshness", window=60, age=60), "verify_hybrid_soft_freshness_expired"),
        (dict(pq_sig=None, pq_pub=None, policy="soft_freshness", window=60), "verify_hybrid_soft_freshness_expired"),
        (dict(pq_sig=None, pq_pub=None, policy="soft_freshness", window=60, age=-1),
         "verify_hybrid_soft_freshness_expired"),
        (dict(pq_sig=None, pq_pub=None, policy="soft_freshness", window=0, age=0), "verify_hybrid_soft_freshness_expired"),
        (dict(pq_sig="msg_only"), "verify_hybrid_crypto"),
        (dict(pq_pub=base64.b64encode(b"\x01" * 1951).decode()), "verify_hybrid_invalid_length"),
        (dict(pq_sig=""), "verify_hybrid_invalid_length"),
        (dict(message="another message"), "verify_hybrid_crypto"),
    ],
)
def test_verify_hybrid_refusals(engine, vectors, case, token):
    case = dict(case)
    if case.get("ed_sig") == "unpadded":
        case["ed_sig"] = vectors["ed25519_sig_b64"].rstrip("=")
    if case.get("ed_sig") == "flip":
        case["ed_sig"] = flip_first(vectors["ed25519_sig_b64"])
    if case.get("pq_sig") == "msg_only":
        case["pq_sig"] = vectors["ml_dsa_65_sig_over_message_only_b64"]
    with pytest.raises(ValueError) as info:
        hybrid(engine, vectors, **case)
    assert str(info.value) == token


@pytest.mark.parametrize(
    "policy, window, message",
    [
        ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
        ("soft_freshness", -1.0, "soft_freshness_window_seconds must be a non-negative finite float"),
        ("soft_freshness", float("nan"), "soft_freshness_window_seconds must be a non-negative finite float"),
        ("Strict", None, 'unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness)'),
    ],
)
def test_verify_hybrid_policy_errors_precede_decoding(engine, policy, window, message):
    with pytest.raises(ValueError) as info:
        engine.verify_hybrid(b"m", "not base64", "x", "also not", "y", policy, window)
    assert str(info.value) == message


def test_verify_hybrid_soft_freshness_accepts_negative_zero_window(engine, vectors):
    with pytest.raises(ValueError, match="^verify_hybrid_soft_freshness_expired$"):
        hybrid(engine, vectors, pq_sig=None, pq_pub=None, policy="soft_freshness", window=-0.0, age=0.0)


def test_verify_hybrid_argument_conversion(engine, vectors):
    v = vectors
    with pytest.raises(TypeError):
        engine.verify_hybrid(v["message"], v["ed25519_sig_b64"], None, v["ed25519_pubkey_b64"], None, "strict")
    with pytest.raises(TypeError):
        engine.verify_hybrid(b"m", "s", None, "p", None)  # policy missing
    with pytest.raises(TypeError):
        engine.verify_hybrid(b"m", "s", None, "p", None, "strict", "not a float")
    # Keywords and integers for the float parameters.
    r = engine.verify_hybrid(canonical_bytes=v["message"].encode(), ed25519_sig_b64=v["ed25519_sig_b64"],
                             ml_dsa_65_sig_b64=None, ed25519_pubkey_b64=v["ed25519_pubkey_b64"],
                             ml_dsa_65_pubkey_b64=None, policy="soft_freshness",
                             soft_freshness_window_seconds=10, row_age_seconds=3)
    assert r == {"outcome": "ed25519_hybrid_pending", "row_age_seconds": 3.0}


# --- engine guard --------------------------------------------------------------------------------

CALLS = [
    ("canonicalize_envelope_for_signing", ("{}",)),
    ("body_sha256", (b"",)),
    ("validate_envelope_canonical_form", ("{}",)),
    ("verify_hybrid", (b"", "", None, "", None, "strict")),
    ("canonicalize_envelope", ("{}",)),
]


@pytest.mark.parametrize("name, args", CALLS)
def test_closed_engine_is_refused_after_argument_conversion(name, args):
    e = quarn_dizoziz.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(quarn_dizoziz.EngineClosed):
        getattr(e, name)(*args)
    with pytest.raises(TypeError):
        getattr(e, name)()

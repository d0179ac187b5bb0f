"""Refused contributions and listings, as tables over both backends: the decoder's texts, each
payload rule in its order, the signature and storage rules. No refusal writes anything."""
import base64
import json

import pytest
import quarn_dizoziz as q

from node_support import Signer, contribution_signing_bytes
from test_contributions import ANNOUNCEMENT, GRANT, SHA, T0, envelope, page, put, uid

SIGNER = Signer(bytes(range(32)))

TAKEDOWN = {"content_sha256": SHA, "claimant_key_id": "c", "legal_basis": "dmca_512", "jurisdiction": "US",
            "good_faith_statement": "g", "claim_text": "t", "asserted_at": "2026-01-01T00:00:00Z",
            "expires_at": "2027-01-01T00:00:00Z"}


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


def text_of(**over):
    return json.dumps(envelope(SIGNER, **over))


DECODE = [
    ("empty", "", "EOF while parsing a value at line 1 column 0"),
    ("empty object", "{}", "missing field `contribution_id` at line 1 column 2"),
    ("no submitted_at", json.dumps(without(envelope(SIGNER), "submitted_at")), "missing field `submitted_at`"),
    ("no author, no signature", json.dumps(without(envelope(SIGNER), "author_id", "signature")),
     "missing field `author_id`"),
    ("author twice", text_of()[:-1] + ', "author_id": "x"}', "duplicate field `author_id`"),
    ("unknown type", text_of(contribution_type="vote"),
     "unknown variant `vote`, expected one of `deferral_request`, `deferral_response`, `proposal`, `wa_candidacy`, "
     "`expertise_attestation`, `moderation_event`, `reconsideration_request`"),
    ("capital type", text_of(contribution_type="Proposal"), "unknown variant `Proposal`"),
    ("trailing", text_of() + " x", "trailing characters"),
    ("seven elements", json.dumps(list(envelope(SIGNER).values())[:7]),
     "invalid length 7, expected struct ContributionEnvelope with 8 elements"),
    ("not an object", "3", "expected struct ContributionEnvelope"),
    ("128 deep", text_of(payload="@").replace('"@"', "[" * 127 + "]" * 127), "recursion limit exceeded"),
    ("operators -1", text_of(witness_set={"witnesses": [], "diversity_proof": {
        "jurisdictions": [], "operators_distinct": -1, "software_stacks_distinct": 0,
        "cell_expertise_floor_met": False}}), "invalid value: integer `-1`, expected u32"),
]


@pytest.mark.parametrize("name,text,message", DECODE, ids=[c[0] for c in DECODE])
def test_decode_refusals(db, name, text, message):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        put(e, text)
    got = str(err.value)
    assert got.startswith("ContributionEnvelope decode: ")
    assert message in got
    assert " at line " in got
    assert db.count("contributions") == 0


def resigned(env):
    env["signature"]["ed25519"] = SIGNER.sign_bytes(contribution_signing_bytes(env))
    return env


def sig(**over):
    env = envelope(SIGNER)
    env["signature"].update(over)
    return env


def kind(subject_kind, payload):
    return envelope(SIGNER, subject_kind=subject_kind, payload=payload)


def announcement(**over):
    return kind("federation_announcement", dict(ANNOUNCEMENT, **over))


def takedown(**over):
    return kind("takedown_notice", dict(TAKEDOWN, **over))


def grant(**over):
    return kind("key_grant", {k: v for k, v in dict(GRANT, **over).items() if v != "<absent>"})


MISMATCH = "federation announcement authority mismatch: "
STREAM = {"stream_id": "st", "stream_epoch": 1}
REFUSALS = [
    ("signature missing", sig(ed25519=""), "signature: ed25519 signature missing"),
    ("pqc half", resigned(sig(ml_dsa_65="")), "signature: PQC signature without pubkey (or vice versa) \u2014 both required"),
    ("signature 63 bytes", sig(ed25519=base64.b64encode(bytes(63)).decode()),
     "signature: invalid length for ed25519_sig: got 63, expected 64"),
    ("author not base64", envelope(SIGNER, author_id="not-base64!"), "signature: base64 decode ed25519_pubkey: "),
    ("signed other bytes", dict(envelope(SIGNER), contribution_type="wa_candidacy"),
     "signature: crypto: ed25519 signature mismatch"),
    ("offset signed as sent", sig(ed25519=SIGNER.sign_bytes(contribution_signing_bytes(
        dict(envelope(SIGNER, sign=False), submitted_at="2026-01-02T05:04:05.123456+02:00")))),
     "signature: crypto: ed25519 signature mismatch"),
    ("nanosecond time", envelope(SIGNER, submitted_at="2026-01-02T03:04:05.123456789Z"),
     "invalid argument: submitted_at has digits below the microsecond, which storage cannot keep"),
    ("nul in payload", envelope(SIGNER, payload={"a": "x\u0000"}), "invalid argument: payload contains U+0000"),
    ("nul in domain", envelope(SIGNER, subject={"domain": "a\u0000", "language": "en", "subject": "p"}),
     "invalid argument: subject.domain contains U+0000"),
    ("35 digits", envelope(SIGNER, contribution_id="0" * 35),
     "invalid argument: id parse: invalid length: found 35 (id=00000000000000000000000000000000000) \u2014 expected UUID"),
    ("no subject kind", envelope(SIGNER, subject={"domain": "d", "language": "l"}),
     "invalid argument: subject.subject (subject_kind) required for contributions"),
    ("consent record", kind("consent_record", {}),
     "invalid argument: subject_kind consent_record is not accepted by put_contribution (its consent columns "
     "cannot be set here)"),
    ("announcement shape", kind("federation_announcement", without(ANNOUNCEMENT, "expires_at")),
     "invalid argument: federation_announcement payload shape: missing field `expires_at`"),
    ("announcement bare custom", announcement(kind="custom"),
     "invalid argument: federation_announcement payload shape: invalid type"),
    ("urgent humanity", announcement(priority="urgent", authority_class="humanity_tovrel"),
     MISMATCH + "authority_class=humanity_tovrel may only sign priority=tovrel_carrier (got urgent)"),
    ("carrier wa_quorum", announcement(priority="tovrel_carrier", authority_class="wa_quorum"),
     MISMATCH + "priority=tovrel_carrier requires authority_class=humanity_tovrel (got wa_quorum)"),
    ("carrier policy kind", announcement(priority="tovrel_carrier", authority_class="humanity_tovrel"),
     MISMATCH + "priority=tovrel_carrier requires kind=tovrel_carrier"),
    ("informational carrier kind", announcement(priority="informational", kind="tovrel_carrier"),
     MISMATCH + "kind=tovrel_carrier requires priority=tovrel_carrier"),
    ("takedown shape", kind("takedown_notice", without(TAKEDOWN, "claimant_key_id", "expires_at")),
     "invalid argument: takedown_notice payload shape: missing field `claimant_key_id`"),
    ("takedown legal basis case", takedown(legal_basis="DMCA_512"),
     "invalid argument: takedown_notice payload shape: unknown variant `DMCA_512`"),
    ("takedown upper hex", takedown(content_sha256=SHA.upper()),
     "invalid argument: content_sha256 must be lowercase hex"),
    ("takedown 40 chars", takedown(content_sha256="a" * 40),
     "invalid argument: content_sha256 must be 64 lowercase-hex chars (got len=40)"),
    ("takedown empty claim", takedown(claim_text="", good_faith_statement=""), "invalid argument: claim_text is empty"),
    ("takedown empty jurisdiction", takedown(jurisdiction="", claim_text=""),
     "invalid argument: jurisdiction is empty"),
    ("takedown same instant", takedown(asserted_at="2029-12-31T23:00:00Z", expires_at="2030-01-01T00:00:00+01:00"),
     "invalid argument: takedown_notice: expires_at must be after asserted_at"),
    ("grant not an object", kind("key_grant", "x"), "invalid argument: key_grant payload shape: invalid type"),
    ("grant missing", grant(scope_id="<absent>", wrap_algorithm="<absent>"),
     "invalid argument: key_grant payload shape: missing field `wrap_algorithm`"),
    ("grant empty ids", grant(recipient_key_id="", scope_id=""), "invalid argument: recipient_key_id is empty"),
    ("grant bad base64", grant(wrapped_dek_base64="YQ", content_sha256=SHA),
     "invalid argument: wrapped_dek_base64 not valid base64: "),
    ("grant window", grant(key_validity_window={"not_before": "2024-01-01T01:00:00+01:00",
                                                "not_after": "2024-01-01T00:00:00Z"}, content_sha256=SHA),
     "invalid argument: key_grant: key_validity_window.not_after must be after not_before"),
    ("grant both modes", grant(content_sha256=SHA, stream_epoch=1),
     "invalid argument: key_grant: content_sha256 and stream_id/stream_epoch are mutually exclusive (exactly one "
     "addressing mode; ZOL \u00a710.5.3 RC1-1c)"),
    ("grant unaddressed", grant(), "invalid argument: key_grant: must be addressed \u2014 set content_sha256 "
     "(content) OR stream_id + stream_epoch (streaming epoch)"),
    ("grant 63 chars", grant(content_sha256="a" * 63),
     "invalid argument: content_sha256 must be 64 lowercase-hex chars (got len=63)"),
    ("grant letter g", grant(content_sha256="g" + "a" * 63),
     "invalid argument: content_sha256 must be 64 lowercase-hex chars (got len=64)"),
    ("grant empty hash", grant(content_sha256=""),
     "invalid argument: content_sha256 must be 64 lowercase-hex chars (got len=0)"),
    ("grant epoch only", grant(stream_epoch=1), "invalid argument: stream_id is empty"),
    ("grant no epoch", grant(stream_id="st"),
     "invalid argument: key_grant: stream/epoch-addressed grant requires stream_epoch"),
    ("grant v1 stream", grant(wrap_algorithm="hpke_rfc9180_base_x25519_aes_gcm", scope="group_member", **STREAM),
     "invalid argument: key_grant: streaming epoch grant MUST use wrap_algorithm v2 "
     "(x25519_mlkem768_aes256_gcm_hkdf_sha256), got hpke_rfc9180_base_x25519_aes_gcm \u2014 ZOL \u00a710.5.3 "
     "rejects wrap_algorithm: v1 on a streaming epoch grant"),
    ("grant scope", grant(scope="group_member", **STREAM),
     "invalid argument: key_grant: stream/epoch-addressed grant requires scope=stream_epoch, got group_member"),
]


@pytest.mark.parametrize("name,env,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_store_refusals(db, name, env, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        put(e, env)
    assert str(err.value).startswith(message)
    assert db.count("contributions") == 0


LISTING = [
    ("limit 0", "{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("limit -1", "{}", None, -1, q.Permanent, "invalid argument: limit must be in [1, 10000], got -1"),
    ("limit 10001", "{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("limit before version", "{}", json.dumps({"version": "v2", "last_ts": T0, "last_id": uid(1)}), 0, q.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ("version v2", "{}", json.dumps({"version": "v2", "last_ts": T0, "last_id": uid(1)}), 1, q.Permanent,
     "invalid argument: ListCursor version v2 unsupported (expected v1)"),
    ("version V1", "{}", json.dumps({"version": "V1", "last_ts": T0, "last_id": uid(1)}), 1, q.Permanent,
     "invalid argument: ListCursor version V1 unsupported (expected v1)"),
    ("last_id abc", "{}", json.dumps({"version": "v1", "last_ts": T0, "last_id": "abc"}), 1, q.Permanent,
     "invalid argument: id parse: invalid length: found 3 (id=abc) \u2014 expected UUID"),
    ("cursor empty", "{}", "", 0, ValueError, "ListCursor decode: EOF while parsing a value at line 1 column 0"),
    ("cursor missing", "{}", "{}", 1, ValueError, "ListCursor decode: missing field `version`"),
    ("filter null", "null", None, 1, ValueError,
     "ContributionsFilter decode: invalid type: null, expected struct ContributionsFilter"),
    ("filter bad kind", '{"kind": "custom"}', None, 1, ValueError, "ContributionsFilter decode: invalid type"),
    ("filter first", '{"priority": "loud"}', "", 1, ValueError,
     "ContributionsFilter decode: unknown variant `loud`, expected one of `informational`, `advisory`, `urgent`, "
     "`tovrel_carrier`"),
    ("filter five elements", "[null, null, null, null, null]", None, 1, ValueError,
     "ContributionsFilter decode: invalid length 5, expected struct ContributionsFilter with 9 elements"),
]


@pytest.mark.parametrize("name,filt,cursor,limit,exc,message", LISTING, ids=[c[0] for c in LISTING])
def test_listing_refusals(db, name, filt, cursor, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.quarnnode_list_contributions(filt, cursor, limit)
    assert str(err.value).startswith(message)


def test_limits_at_the_bounds_and_a_full_last_page(db):
    e = db.engine()
    put(e, envelope(SIGNER, 1))
    assert page(e, limit=10000)["next_cursor"] is None
    full = page(e, limit=1)
    assert full["next_cursor"] == {"version": "v1", "last_ts": T0, "last_id": uid(1)}
    assert page(e, cursor=json.dumps(full["next_cursor"]), limit=1) == {"items": [], "next_cursor": None}

"""The attestation chain on both backends: moderation events behind the moderation gate, slashing
attestations on stored events, reconsideration requests on stored slashings and their adjudicated
attestations; each stored once with its ids normalised, and every refusal leaving nothing written."""
import base64
import hashlib
import json
import sys
from pathlib import Path

import pytest
import quarn_dizoziz as q

from node_support import IDENTITY_SEED, Signer, canonical

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "federation"))
from groups_support import GroupNode  # noqa: E402

T0 = "2026-03-01T10:00:00.500Z"


def uid(i):
    return f"00000000-0000-4000-8000-{i:012d}"


# kind: (method, record name, table, own id, reference, signer member, instant member)
KINDS = {
    "moderation": ("quarnnode_put_moderation_event", "ModerationEvent", "moderation_events", "moderation_id",
                   "target_contributor", "accuser_id", "filed_at"),
    "slashing": ("quarnnode_put_slashing_attestation", "SlashingAttestation", "slashing_attestations", "slashing_id",
                 "moderation_id", "adjudicator_id", "attested_at"),
    "request": ("quarnnode_put_reconsideration_request", "ReconsiderationRequest", "reconsideration_requests",
                "request_id", "slashing_id", "requester_id", "requested_at"),
    "reconsideration": ("quarnnode_put_reconsideration_attestation", "ReconsiderationAttestation",
                        "reconsideration_attestations", "reconsideration_id", "request_id", "adjudicator_id",
                        "attested_at"),
}
STORED = ["slashing", "request", "reconsideration"]  # stored through the engine without a directory


def record(kind, signer, own, ref, payload=None, at=T0, sign=True, **over):
    _, _, _, id_name, ref_name, signer_name, at_name = KINDS[kind]
    r = {id_name: own, ref_name: ref, signer_name: signer.id, "payload": {"n": 1} if payload is None else payload,
         at_name: at, "signature": {"ed25519": "", "ml_dsa_65": None, "signed_at": at}}
    r.update(over)
    if sign:
        r["signature"]["ed25519"] = signer.sign_bytes(signing_bytes(r))
    return r


def signing_bytes(r):
    return canonical({k: v for k, v in r.items() if k != "signature"})


def put(e, kind, r):
    return getattr(e, KINDS[kind][0])(r if isinstance(r, str) else json.dumps(r))


def seed_event(db, moderation_id):
    """A stored moderation event, written behind the engine's back (no directory grants the duty)."""
    extra_cols, extra_vals = ("", "") if db.sqlite else (", payload_text", ", '{}'")
    ts = "'2026-01-01T00:00:00.000000Z'"
    db.script(f"INSERT INTO {db.table('moderation_events')} (moderation_id, target_contributor, accuser_id, payload, "
              f"filed_at, signature, signing_key_id, signature_verified, dizoziz_row_hash{extra_cols}) VALUES "
              f"('{moderation_id}', 'c', 'a', '{{}}', {ts}, 's', 'a', {'1' if db.sqlite else 'TRUE'}, 's'{extra_vals})")


def chain(db, e, signer, upto):
    """Stores the links before `upto` (ids uid(1), uid(2), uid(3), uid(4)) and answers its reference."""
    seed_event(db, uid(1))
    for i, kind in enumerate(STORED, start=2):
        if kind == upto:
            return uid(i - 1)
        put(e, kind, record(kind, signer, uid(i), uid(i - 1)))
    raise AssertionError(upto)


def counts(db):
    return {k: db.count(KINDS[k][2]) for k in KINDS}


def test_chain_is_stored_with_normalised_ids(db, signer):
    e = db.engine()
    seed_event(db, uid(1))
    # Any UUID spelling; the instant in another offset is stored in UTC (signed as the engine writes it).
    put(e, "slashing", record("slashing", signer, uid(2).upper(), uid(1).replace("-", ""),
                              payload={"b": 1.50, "a": None}, at="2025-01-02T01:04:05.500Z"))
    put(e, "request", record("request", signer, "{" + uid(3) + "}", "urn:uuid:" + uid(2), payload=None))
    put(e, "reconsideration", record("reconsideration", signer, uid(4), uid(3).upper(), payload=7))
    # A second answer to the same request is accepted.
    put(e, "reconsideration", record("reconsideration", signer, uid(5), uid(3), payload="twice"))
    assert counts(db) == {"moderation": 1, "slashing": 1, "request": 1, "reconsideration": 2}
    cast = "" if db.sqlite else "::text"
    yes = "CASE WHEN {} THEN 'y' ELSE 'n' END".format
    rows = db.rows(f"SELECT slashing_id{cast}, moderation_id{cast}, signing_key_id, "
                   f"{yes('signature = dizoziz_row_hash')}, {yes('signature_verified')}, {yes('is_canonical')}, "
                   f"canonicalized_at FROM {db.table('slashing_attestations')}")
    assert rows == [[uid(2), uid(1), signer.id, "y", "y", "n", None]]
    if db.sqlite:
        assert db.rows("SELECT attested_at, payload FROM quarnnode_slashing_attestations") == [
            ["2025-01-02T01:04:05.500000Z", '{"a":null,"b":1.5}']]
        assert db.rows("SELECT request_id, slashing_id, payload FROM quarnnode_reconsideration_requests") == [
            [uid(3), uid(2), '{"n":1}']]
    else:
        assert db.rows("SELECT payload_text FROM quarnnode.slashing_attestations") == [['{"a":null,"b":1.5}']]
        assert db.rows("SELECT payload_text FROM quarnnode.reconsideration_attestations ORDER BY 1") == [
            ['"twice"'], ["7"]]


def test_array_form_and_unknown_members(db, signer):
    e = db.engine()
    ref = chain(db, e, signer, "slashing")
    r = record("slashing", signer, uid(2), ref)
    put(e, "slashing", json.dumps(list(r.values())))
    put(e, "slashing", json.dumps(dict(record("slashing", signer, uid(3), ref), extra=[1, 2])))
    assert counts(db)["slashing"] == 2


@pytest.mark.parametrize("kind", STORED)
def test_repeated_id_and_missing_reference_are_conflicts(db, signer, kind):
    e = db.engine()
    ref = chain(db, e, signer, kind)
    put(e, kind, record(kind, signer, uid(10), ref))
    before = counts(db)
    op = "put_" + {"slashing": "slashing_attestation", "request": "reconsideration_request",
                   "reconsideration": "reconsideration_attestation"}[kind]
    with pytest.raises(q.Conflict, match=f"^conflict: {op}: "):
        put(e, kind, record(kind, signer, "{" + uid(10).upper() + "}", ref))
    # A missing referenced row is a conflict on both backends (PostgreSQL names the foreign key).
    with pytest.raises(q.Conflict, match=f"^conflict: {op}( FK)?: "):
        put(e, kind, record(kind, signer, uid(11), uid(99)))
    assert counts(db) == before


UNPADDED = "A" * 86  # 64 bytes in Base64 without its "=="
BAD_INPUT = [
    # (case, change, exception, message start)
    ("empty signature", lambda r, s: r["signature"].update(ed25519=""), q.Permanent,
     "signature: ed25519 signature missing"),
    ("unpadded signature", lambda r, s: r["signature"].update(ed25519=UNPADDED), q.Permanent,
     "signature: base64 decode ed25519_sig: "),
    ("URL-safe signature", lambda r, s: r["signature"].update(ed25519="-_" + r["signature"]["ed25519"][2:]),
     q.Permanent, "signature: base64 decode ed25519_sig: "),
    ("65-byte signature", lambda r, s: r["signature"].update(ed25519=base64.b64encode(bytes(65)).decode()),
     q.Permanent, "signature: invalid length for ed25519_sig: got 65, expected 64"),
    ("ml_dsa_65 present", lambda r, s: r["signature"].update(ml_dsa_65=""), q.Permanent,
     "signature: PQC signature without pubkey (or vice versa) \u2014 both required"),
    ("signature of other bytes", lambda r, s: r["signature"].update(ed25519=s.sign_bytes(b"other")), q.Permanent,
     "signature: crypto: ed25519 signature mismatch"),
    ("bad signature before bad id", lambda r, s: (r.update(__id="nope"), r["signature"].update(ml_dsa_65="x")),
     q.Permanent, "signature: PQC"),
    ("own id not a UUID", lambda r, s: r.update(__id="nope"), q.Permanent, "invalid argument: id parse: "),
    ("reference not a UUID", lambda r, s: r.update(__ref="1234"), q.Permanent, "invalid argument: id parse: "),
    ("U+0000 in the payload", lambda r, s: r.update(payload={"a": "x\u0000"}), q.Permanent,
     "invalid argument: payload contains U+0000"),
    ("U+0000 in the own id", lambda r, s: r.update(__id=uid(10) + "\u0000"), q.Permanent,
     "invalid argument: "),
    ("below the microsecond", lambda r, s: r.update(__at="2026-03-01T10:00:00.1234567Z"), q.Permanent,
     "invalid argument: "),
]


@pytest.mark.parametrize("kind", STORED)
@pytest.mark.parametrize("case,change,exc,message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_before_any_write(db, signer, kind, case, change, exc, message):
    e = db.engine()
    ref = chain(db, e, signer, kind)
    _, _, _, id_name, ref_name, _, at_name = KINDS[kind]
    r = record(kind, signer, uid(10), ref, sign=False)
    change(r, signer)
    # Renamed changes apply to the kind's own member, and the record is signed over them.
    for alias, name in (("__id", id_name), ("__ref", ref_name), ("__at", at_name)):
        if alias in r:
            r[name] = r.pop(alias)
    if r["signature"]["ed25519"] == "" and case != "empty signature":
        r["signature"]["ed25519"] = signer.sign_bytes(signing_bytes(r))
    before = counts(db)
    with pytest.raises(exc) as got:
        put(e, kind, r)
    assert str(got.value).startswith(message), str(got.value)
    if case == "own id not a UUID":
        assert str(got.value).endswith("(id=nope) \u2014 expected UUID")
    if case == "below the microsecond":
        assert str(got.value) == f"invalid argument: {at_name} has digits below the microsecond, which storage " \
                                 "cannot keep"
    assert counts(db) == before


DECODE = [
    ("missing member", lambda t, r: json.dumps({k: v for k, v in r.items() if k != "payload"})),
    ("repeated member", lambda t, r: t[:-1] + ', "payload": 1}'),
    ("trailing text", lambda t, r: t + " x"),
    ("short array", lambda t, r: json.dumps(list(r.values())[:5])),
    ("not JSON", lambda t, r: "{"),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("case,change", DECODE, ids=[c[0] for c in DECODE])
def test_undecodable_records_raise_value_error(db, signer, kind, case, change):
    e = db.engine()
    r = record(kind, signer, uid(10), uid(1))
    with pytest.raises(ValueError, match=f"^{KINDS[kind][1]} decode: "):
        put(e, kind, change(json.dumps(r), r))
    assert counts(db) == {k: 0 for k in KINDS}


def test_engine_guard_runs_before_decoding(db):
    e = db.engine()
    e.close()
    for kind in KINDS:
        with pytest.raises(q.EngineClosed):
            put(e, kind, "{")


def test_moderation_event_needs_the_moderate_duty(db, signer):
    e = db.engine()
    ev = record("moderation", signer, uid(1), "contributor-7",
                payload={"content_sha256": "ab" * 32, "community_id": "c1", "what": "spam"})
    with pytest.raises(q.Permanent) as got:
        put(e, "moderation", ev)
    assert str(got.value) == (
        f"delegated-duty emission not admitted: signer {signer.id} holds neither the moderate duty as-self over "
        "moderation_event nor a live moderate-scoped delegates_to chain from an owner-bound duty-holder "
        "(ZOL \u00a711.10)")
    # The signature is checked before the gate.
    ev["signature"]["ed25519"] = signer.sign_bytes(b"other")
    with pytest.raises(q.Permanent, match="^signature: crypto: ed25519 signature mismatch"):
        put(e, "moderation", ev)
    assert counts(db)["moderation"] == 0


REPORTED = hashlib.sha256(b"reported content").hexdigest()


# How the accuser comes to hold the moderate duty in the directory (None: it does not).
@pytest.mark.parametrize("holding, accepted", [
    ("authority root of the community", True),
    ("delegated by an authority root of the community", True),
    ("subject of a binding of the content", True),
    ("delegated the review duty only", False),
    (None, False),
])
def test_moderation_event_of_a_duty_holder_is_stored(db, tmp_path, holding, accepted):
    # The accuser signs with the Ed25519 key of the engine's local identity, under which the
    # node's keys are registered, so the directory's rows are real attestations.
    node = GroupNode(db.db.dsn, tmp_path)
    try:
        accuser = Signer(IDENTITY_SEED)
        # The accuser's key id is its public key, registered like any other key.
        node.register(accuser.id, "user")
        root = node.key("root", "user")
        roots = [root, accuser.id] if holding == "authority root of the community" else [root]
        community = node.community(node.key("c"), roots)
        if holding == "delegated by an authority root of the community":
            node.grant(root, accuser.id, ["moderate"])
        elif holding == "subject of a binding of the content":
            binder = node.key("binder")
            node.put_scores(binder, binder, {"dimension": "quality:v1", "evidence_refs": [REPORTED]}, [accuser.id])
        elif holding == "delegated the review duty only":
            node.grant(root, accuser.id, ["review"])
        payload = {"content_sha256": REPORTED, "what": "spam"}
        if holding != "subject of a binding of the content":
            payload["community_id"] = community
        ev = record("moderation", accuser, uid(1), "contributor-7", payload=payload)
        if accepted:
            put(node.e, "moderation", ev)
            cast = "" if db.sqlite else "::text"
            assert db.rows(f"SELECT moderation_id{cast}, accuser_id, target_contributor FROM "
                           f"{db.table('moderation_events')}") == [[uid(1), accuser.id, "contributor-7"]]
            # A slashing attestation on the stored event then follows the chain.
            put(node.e, "slashing", record("slashing", accuser, uid(2), uid(1)))
            assert counts(db)["slashing"] == 1
        else:
            with pytest.raises(q.Permanent, match="^delegated-duty emission not admitted: signer "):
                put(node.e, "moderation", ev)
            assert counts(db)["moderation"] == 0
    finally:
        node.close()

"""Delivery attestations of federation announcements on both backends: the signed bytes and row
hash as a peer computes them, verification with the directory's key for `peer_key_id` (peer keys
registered through the engine), the idempotent insert, the refusals in their order (each leaving
nothing written), and the listing and count of one announcement."""
import base64
import datetime
import hashlib
import json
import os
import struct
import subprocess
import sys

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from node_support import canonical, identity_engine
from test_node_attestations import uid
from test_node_promotions import SEED, register, revoke, when

LABEL = b"quarn-edge-delivery-attestation-v1"
ANN = uid(1)
HASH = bytes(range(32))
T0 = "2026-05-27T10:00:00.123Z"


def b64(data):
    return base64.b64encode(data).decode()


def millis(text):
    """Whole milliseconds since the epoch, floored (texts of at most six fraction digits)."""
    at = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (at - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(milliseconds=1)


def signed_bytes(a):
    def text(s):
        return struct.pack(">Q", len(s.encode())) + s.encode()
    return (LABEL + text(a["announcement_id"]) + base64.b64decode(a["announcement_canonical_hash_base64"]) +
            text(a["peer_key_id"]) + text(a["peer_pubkey_ed25519_base64"]) +
            struct.pack(">q", millis(a["received_at"])) + text(a["transport_id"]))


def row_hash(a, received_at):
    """SHA-256 of the sorted, blank-free, ASCII JSON of the members, `received_at` as the engine writes it."""
    body = {k: v for k, v in a.items() if v is not None}
    body["received_at"] = received_at
    return hashlib.sha256(canonical(body)).hexdigest()


class Peer:
    """A federation peer: its key id and how it signs (Ed25519, plus ML-DSA-65 when `pqc_sign`)."""

    def __init__(self, key_id, private, pqc_sign=None):
        self.key_id = key_id
        self.private = private
        self.pqc_sign = pqc_sign
        raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.pubkey = b64(raw)

    def attestation(self, ann=ANN, at=T0, transport="tcp_tls", pqc=None, sign=True, **over):
        a = {"announcement_id": ann, "announcement_canonical_hash_base64": b64(HASH), "peer_key_id": self.key_id,
             "peer_pubkey_ed25519_base64": self.pubkey, "received_at": at, "transport_id": transport,
             "signature_classical_base64": "", "signature_pqc_base64": None}
        a.update(over)
        if sign:
            message = signed_bytes(a)
            classical = self.private.sign(message)
            a["signature_classical_base64"] = b64(classical)
            if pqc is None:
                pqc = self.pqc_sign is not None
            if pqc:
                a["signature_pqc_base64"] = b64(self.pqc_sign(message + classical))
        return a


@pytest.fixture
def node(db, tmp_path):
    """An engine with a local hybrid identity (Ed25519 of SEED), which registers the hybrid peer."""
    e = identity_engine(db, tmp_path)
    seed_announcement(db, ANN)
    yield e
    e.close()


def classical_peer(node, key_id):
    """A peer whose directory key has no ML-DSA-65 half, stored through the engine's key write
    (which checks the record's self-signature)."""
    private = Ed25519PrivateKey.generate()
    envelope = {"purpose": "federation", "key_id": key_id}
    body = canonical(envelope)
    record = {"key_id": key_id, "pubkey_ed25519_base64": Peer(key_id, private).pubkey, "algorithm": "hybrid",
              "identity_type": "agent", "identity_ref": "ref", "valid_from": "2026-01-01T00:00:00Z",
              "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
              "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": key_id,
              "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": []}
    node.put_public_key(json.dumps({"record": record}))
    return Peer(key_id, private)


def hybrid_peer(node, key_id):
    """A peer with a hybrid directory key, registered through the engine's registration gate."""
    register(node, key_id)
    return Peer(key_id, Ed25519PrivateKey.from_private_bytes(SEED), pqc_sign=node.local_pqc_sign)


def seed_announcement(db, contribution_id):
    """A stored contribution the attestations point at, written behind the engine's back."""
    extra_cols, extra_vals = ("", "") if db.sqlite else (", payload_text", ", '{}'")
    db.script(f"INSERT INTO {db.table('contributions')} (contribution_id, contribution_type, domain, language, "
              f"subject_kind, author_id, payload, submitted_at, signature, signing_key_id, dizoziz_row_hash"
              f"{extra_cols}) VALUES ('{contribution_id}', 'proposal', 'd', 'en', 'note', 'a', '{{}}', "
              f"'2026-01-01T00:00:00.000000Z', 's', 'a', 's'{extra_vals})")


def put(e, a):
    return e.quarnnode_put_delivery_attestation(a if isinstance(a, str) else json.dumps(a))


def stored(db):
    """The stored rows as texts: (peer, received_at, transport, pqc present, verified, row hash)."""
    table = db.table("federation_delivery_attestations")
    if db.sqlite:
        sql = (f"SELECT peer_key_id, received_at, transport_id, signature_pqc IS NOT NULL, signature_verified, "
               f"dizoziz_row_hash, announcement_id FROM {table} ORDER BY peer_key_id")
    else:
        sql = (f"SELECT peer_key_id, to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
               f"transport_id, CASE WHEN signature_pqc IS NULL THEN '0' ELSE '1' END, "
               f"CASE WHEN signature_verified THEN '1' ELSE '0' END, dizoziz_row_hash, announcement_id::text "
               f"FROM {table} ORDER BY peer_key_id COLLATE \"C\"")
    return [tuple(r) for r in db.rows(sql)]


def test_round_trip_with_a_hybrid_and_a_classical_peer(db, node):
    hybrid = hybrid_peer(node, "peer-h")
    classical = classical_peer(node, "peer-c")
    # The id in another spelling is signed and hashed as received, stored normalised.
    a = hybrid.attestation(ann="{" + ANN.upper() + "}", at="2026-05-27T12:00:00.1234567+02:00")
    b = classical.attestation(at="2026-05-27T09:00:00Z", transport="reticulum")
    assert put(node, a) is None
    assert put(node, b) is None
    assert stored(db) == [
        ("peer-c", "2026-05-27T09:00:00.000000Z", "reticulum", "0", "1", row_hash(b, "2026-05-27T09:00:00Z"), ANN),
        # Cut to the microsecond before the hash, so the stored row's hash recomputes from the row.
        ("peer-h", "2026-05-27T10:00:00.123456Z", "tcp_tls", "1", "1", row_hash(a, "2026-05-27T10:00:00.123456Z"),
         ANN)]
    assert node.quarnnode_count_delivery_attestations(ANN) == 2
    listed = json.loads(node.quarnnode_list_delivery_attestations(announcement_id=ANN.replace("-", "")))
    assert [x["peer_key_id"] for x in listed] == ["peer-h", "peer-c"]
    first = dict(a, announcement_id=ANN, received_at="2026-05-27T10:00:00.123456Z")
    assert listed[0] == first
    assert list(listed[0]) == list(first)
    assert "signature_pqc_base64" not in listed[1]
    assert listed[1]["received_at"] == "2026-05-27T09:00:00Z"


@pytest.mark.parametrize("at,wire", [("1970-01-01T00:00:00.999Z", "1970-01-01T00:00:00.999Z"),
                                     ("1969-12-31T23:59:59.9995Z", "1969-12-31T23:59:59.999500Z"),
                                     ("1960-01-01T00:00:00Z", "1960-01-01T00:00:00Z")])
def test_instants_around_the_epoch_sign_and_hash_as_a_peer_computes_them(db, node, at, wire):
    peer = classical_peer(node, "peer-c")
    a = peer.attestation(at=at)
    put(node, a)
    assert stored(db)[0][5] == row_hash(a, wire)
    assert json.loads(node.quarnnode_list_delivery_attestations(ANN))[0]["received_at"] == wire


def test_a_repeat_of_the_pair_keeps_the_first_row(db, node):
    peer = classical_peer(node, "peer-c")
    first = peer.attestation()
    put(node, first)
    before = stored(db)
    assert put(node, first) is None
    assert put(node, peer.attestation(at="2026-05-28T00:00:00Z", transport="other")) is None
    assert stored(db) == before
    # A repeat is still verified: a bad signature fails although the pair is stored.
    forged = peer.attestation(at="2026-05-28T00:00:00Z")
    forged["signature_classical_base64"] = first["signature_classical_base64"]
    with pytest.raises(q.Permanent, match="^signature: delivery_attestation verify: "):
        put(node, forged)
    assert stored(db) == before


UNKNOWN = "signature: delivery_attestation verify: crypto: verify_unknown_key"
MISMATCH = "signature: delivery_attestation verify: PQC signature without pubkey (or vice versa) \u2014 both required"


@pytest.mark.parametrize("state", ["unregistered", "expired", "revoked"])
def test_a_key_not_in_force_is_unknown(db, node, state):
    peer = hybrid_peer(node, "peer-h") if state != "unregistered" else Peer("peer-h", Ed25519PrivateKey.generate())
    if state == "expired":
        keys = "federation_keys" if db.sqlite else "quarnvorn.federation_keys"
        db.script(f"UPDATE {keys} SET valid_until = {when(db, '2026-01-03T00:00:00Z')} WHERE key_id = 'peer-h'")
    if state == "revoked":
        revoke(db, "peer-h")
    with pytest.raises(q.Permanent) as got:
        put(node, peer.attestation(pqc=False))
    assert str(got.value) == UNKNOWN
    assert stored(db) == []


def test_the_post_quantum_halves_go_together(db, node):
    hybrid = hybrid_peer(node, "peer-h")
    classical = classical_peer(node, "peer-c")
    for a, message in [(hybrid.attestation(pqc=False), MISMATCH),
                       (classical.attestation(signature_pqc_base64=b64(b"\x01" * 3309)), MISMATCH),
                       (hybrid.attestation(pqc=False, signature_pqc_base64=b64(b"\x01" * 100)),
                        "signature: delivery_attestation verify: invalid length")]:
        with pytest.raises(q.Permanent) as got:
            put(node, a)
        assert str(got.value).startswith(message), str(got.value)
    assert stored(db) == []


def test_the_stated_public_key_is_stored_as_received(db, node):
    peer = classical_peer(node, "peer-c")
    a = peer.attestation(peer_pubkey_ed25519_base64="not base64 at all")
    put(node, a)
    assert json.loads(node.quarnnode_list_delivery_attestations(ANN))[0]["peer_pubkey_ed25519_base64"] == \
        "not base64 at all"


@pytest.mark.parametrize("stated", ["plain", "caf\u00e9 \u2014 \U0001f511", "a \"quote\" and a \\ backslash",
                                    "tab\there, bell\u0007 and del\u007f"],
                         ids=["ascii", "non-ascii", "quote-backslash", "control"])
def test_a_listed_row_writes_its_texts_as_the_record_holds_them(db, node, stated):
    peer = classical_peer(node, "peer-c")
    hybrid = hybrid_peer(node, "peer-h")
    a = peer.attestation(peer_pubkey_ed25519_base64=stated, at="2026-05-27T10:00:00.123456Z")
    b = hybrid.attestation(peer_pubkey_ed25519_base64=stated + "!", at="2026-05-27T09:00:00Z")
    put(node, a)
    put(node, b)
    text = node.quarnnode_list_delivery_attestations(ANN)
    assert json.loads(text) == [{k: v for k, v in x.items() if v is not None} for x in (a, b)]
    # The compact form, escapes as the record writer writes them.
    assert text == "[" + ",".join(json.dumps({k: v for k, v in x.items() if v is not None}, separators=(",", ":"),
                                             ensure_ascii=False) for x in (a, b)) + "]"


def test_a_stored_text_of_another_storage_class_fails_the_listing(db, node):
    if not db.sqlite:
        pytest.skip("a column's storage class is SQLite's")
    put(node, classical_peer(node, "peer-c").attestation())
    tamper(db, "peer_pubkey_ed25519_base64 = CAST(peer_pubkey_ed25519_base64 AS BLOB)", None)
    with pytest.raises(q.Permanent) as got:
        node.quarnnode_list_delivery_attestations(ANN)
    assert str(got.value) == ("invalid argument: list_delivery_attestations collect: Invalid column type Blob at "
                              "index: 3, name: peer_pubkey_ed25519_base64")


def test_an_announcement_that_is_not_stored_is_refused_on_both_backends(db, node):
    peer = classical_peer(node, "peer-c")
    with pytest.raises(q.Permanent) as got:
        put(node, peer.attestation(ann=uid(9)))
    # Each backend words the refusal its own way: SQLite's text alone, PostgreSQL's after " FK".
    if db.sqlite:
        assert str(got.value) == "invalid argument: put_delivery_attestation: FOREIGN KEY constraint failed"
    else:
        assert str(got.value).startswith("invalid argument: put_delivery_attestation FK: insert or update on table ")
    assert stored(db) == []


HASH31 = b64(HASH[:31])
NOT_UUID = "id parse: "
BAD = [
    # (case, change before signing, exception, message prefix)
    ("hash unpadded", dict(announcement_canonical_hash_base64=b64(HASH).rstrip("=")), q.Permanent,
     "invalid argument: announcement_canonical_hash_base64 not base64: Invalid padding"),
    ("hash URL-safe", dict(announcement_canonical_hash_base64=b64(b"\xfb\xff" + HASH[2:]).replace("+", "-")
                           .replace("/", "_")), q.Permanent,
     "invalid argument: announcement_canonical_hash_base64 not base64: Invalid symbol"),
    ("hash of 31 bytes before a bad id", dict(announcement_canonical_hash_base64=HASH31, announcement_id="x"),
     q.Permanent, "invalid argument: announcement_canonical_hash_base64 must decode to 32 bytes (got 31)"),
    ("signature of 65 bytes", dict(signature_classical_base64=b64(b"\x00" * 65)), q.Permanent,
     "invalid argument: signature_classical_base64 must decode to 64 bytes (got 65)"),
    ("pqc not base64", dict(signature_pqc_base64="A==="), q.Permanent, "invalid argument: signature_pqc_base64: "),
    ("id empty", dict(announcement_id=""), q.Permanent, "invalid argument: id parse: invalid length: found 0 (id=)"),
    ("id bad character before an unknown key", dict(announcement_id=ANN[:-1] + "g", peer_key_id="nobody"),
     q.Permanent, "invalid argument: id parse: invalid character: found `g` at 35"),
    ("id group count", dict(announcement_id="00000000-0000-4000-8000-0000-0000000"), q.Permanent,
     "invalid argument: id parse: invalid group count: expected 5, found 6"),
    ("id group length", dict(announcement_id="0000000-00000-4000-8000-000000000001"), q.Permanent,
     "invalid argument: id parse: invalid group length in group 0: expected 8, found 7"),
    ("U+0000 in the stated key", dict(peer_pubkey_ed25519_base64="a\u0000"), q.Permanent,
     "invalid argument: peer_pubkey_ed25519_base64 contains U+0000"),
    ("transport in upper case", dict(transport_id="TCP_TLS"), ValueError, "DeliveryAttestation decode: "),
    ("instant without offset", dict(received_at="2026-05-27T10:00:00"), ValueError, "DeliveryAttestation decode: "),
]


@pytest.mark.parametrize("case,change,exc,message", BAD, ids=[c[0] for c in BAD])
def test_bad_input_writes_nothing(db, node, case, change, exc, message):
    peer = classical_peer(node, "peer-c")
    a = peer.attestation(sign=False)
    a.update(change)
    a["signature_classical_base64"] = a["signature_classical_base64"] or b64(b"\x00" * 64)
    with pytest.raises(exc) as got:
        put(node, a)
    assert str(got.value).startswith(message), str(got.value)
    assert stored(db) == []


@pytest.mark.parametrize("text,message", [
    ("{}", "missing field `announcement_id`"),
    ('{"announcement_id":"a","announcement_id":"b"}', "duplicate field `announcement_id`"),
    ('["a","h","p","k","2026-01-01T00:00:00Z","tcp_tls","s"]', "struct DeliveryAttestation with 8 elements"),
    ('["a","h","p","k","2026-01-01T00:00:00Z","tcp_tls","s",null] x', "trailing characters"),
])
def test_decoding_failures_name_the_record(node, text, message):
    with pytest.raises(ValueError) as got:
        put(node, text)
    assert str(got.value).startswith("DeliveryAttestation decode: ") and message in str(got.value)


def test_listing_is_newest_first_with_ties_by_peer_key_bytewise(db, node):
    peers = {k: classical_peer(node, k) for k in ("b", "a", "B", "c")}
    # Equal instants in byte order ("B" before "a"), not in a linguistic collation's order.
    for key, at in [("b", "2026-05-27T10:00:00Z"), ("a", "2026-05-27T09:55:00Z"), ("B", "2026-05-27T09:55:00Z"),
                    ("c", "2026-05-27T10:05:00Z")]:
        put(node, peers[key].attestation(at=at))
    for spelling in (ANN, ANN.upper(), ANN.replace("-", ""), "{" + ANN + "}", "urn:uuid:" + ANN):
        listed = json.loads(node.quarnnode_list_delivery_attestations(spelling))
        assert [x["peer_key_id"] for x in listed] == ["c", "b", "B", "a"]
        assert node.quarnnode_count_delivery_attestations(spelling) == 4
    assert node.quarnnode_list_delivery_attestations(uid(9)) == "[]"
    assert node.quarnnode_count_delivery_attestations(uid(9)) == 0


@pytest.mark.parametrize("method", ["quarnnode_list_delivery_attestations", "quarnnode_count_delivery_attestations"])
def test_reads_refuse_a_text_that_is_not_a_uuid(node, method):
    with pytest.raises(q.Permanent) as got:
        getattr(node, method)("not-a-uuid")
    assert str(got.value).startswith("invalid argument: id parse: ")
    assert str(got.value).endswith(" (id=not-a-uuid) \u2014 expected UUID")


_SQLITE_UNCHECKED = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.execute("PRAGMA ignore_check_constraints = ON")
con.execute(sys.argv[2])
con.commit()
con.close()
"""


def tamper(db, assignment_sqlite, assignment_pg):
    """Rewrites the stored rows past the table's CHECKs (as a foreign writer could)."""
    table = db.table("federation_delivery_attestations")
    if db.sqlite:
        subprocess.run([sys.executable, "-c", _SQLITE_UNCHECKED, db.db.path, f"UPDATE {table} SET {assignment_sqlite}"],
                       check=True, capture_output=True)
        return
    db.script("DO $$ DECLARE c text; BEGIN FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = "
              f"'{table}'::regclass AND contype = 'c' LOOP EXECUTE format('ALTER TABLE {table} DROP CONSTRAINT %I', c);"
              f" END LOOP; END $$; UPDATE {table} SET {assignment_pg}")


@pytest.mark.parametrize("case,sqlite_set,pg_set,message", [
    ("hash of 31 bytes", "announcement_canonical_hash = substr(announcement_canonical_hash, 1, 31)",
     "announcement_canonical_hash = substring(announcement_canonical_hash from 1 for 31)",
     "backend: stored canonical_hash not 32 bytes"),
    ("transport in upper case", "transport_id = 'TCP_TLS'", "transport_id = 'TCP_TLS'",
     "backend: unknown transport_id from DB: TCP_TLS"),
])
def test_a_bad_stored_row_fails_the_whole_listing(db, node, case, sqlite_set, pg_set, message):
    peer = classical_peer(node, "peer-c")
    put(node, peer.attestation())
    put(node, classical_peer(node, "peer-d").attestation())
    tamper(db, sqlite_set + " WHERE peer_key_id = 'peer-d'", pg_set + " WHERE peer_key_id = 'peer-d'")
    with pytest.raises(q.Transient) as got:
        node.quarnnode_list_delivery_attestations(ANN)
    assert str(got.value) == message
    assert node.quarnnode_count_delivery_attestations(ANN) == 2


def test_sqlites_own_time_form_reads_as_utc(db, node):
    if not db.sqlite:
        pytest.skip("a text column of SQLite only")
    put(node, classical_peer(node, "peer-c").attestation())
    db.script(f"UPDATE {db.table('federation_delivery_attestations')} SET received_at = '2026-05-27 10:00:00.5'")
    assert json.loads(node.quarnnode_list_delivery_attestations(ANN))[0]["received_at"] == "2026-05-27T10:00:00.500Z"


METHODS = ["quarnnode_put_delivery_attestation", "quarnnode_list_delivery_attestations",
           "quarnnode_count_delivery_attestations"]
# The eight node attestation methods and the name of their one argument.
ENTRY_POINTS = [("quarnnode_put_moderation_event", "event_json"), ("quarnnode_put_slashing_attestation", "att_json"),
                ("quarnnode_put_reconsideration_request", "req_json"),
                ("quarnnode_put_reconsideration_attestation", "att_json"),
                ("quarnnode_put_promotion_attestation", "att_json"),
                ("quarnnode_put_delivery_attestation", "attestation_json"),
                ("quarnnode_list_delivery_attestations", "announcement_id"),
                ("quarnnode_count_delivery_attestations", "announcement_id")]


@pytest.mark.parametrize("method,name", ENTRY_POINTS, ids=[m for m, _ in ENTRY_POINTS])
def test_entry_points_check_the_argument_then_the_engine(node, method, name):
    call = getattr(node, method)
    with pytest.raises(TypeError):
        call(b"{}")
    with pytest.raises(TypeError):
        call(**{name + "_x": "{}"})
    node.close()
    with pytest.raises(TypeError):
        call(b"{}")
    # A closed engine is refused before the argument is read, by position or by keyword.
    with pytest.raises(q.EngineClosed):
        call("{ not json")
    with pytest.raises(q.EngineClosed):
        call(**{name: "{ not json"})


def test_a_put_by_keyword_is_a_put_by_position(db, node):
    peer = classical_peer(node, "peer-c")
    a = json.dumps(peer.attestation())
    assert node.quarnnode_put_delivery_attestation(attestation_json=a) is None
    assert node.quarnnode_put_delivery_attestation(a) is None
    assert node.quarnnode_count_delivery_attestations(announcement_id=ANN) == 1


def test_a_call_from_inside_an_engine_call_raises_vorn_query_error(backend_dsn, tmp_path):
    """The three methods guard their bodies: called from Python code the engine itself runs (here a
    trace scrubber), each is refused with VornQueryError instead of blocking the thread."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
    from ingest_support import Signer as TraceSigner, batch

    holder, seen = {}, {}

    def reenter(b):
        e = holder["engine"]
        for method, arg in [("quarnnode_put_delivery_attestation", "{}"),
                            ("quarnnode_list_delivery_attestations", ANN),
                            ("quarnnode_count_delivery_attestations", ANN)]:
            try:
                getattr(e, method)(arg)
            except q.VornQueryError as exc:
                seen[method] = str(exc)
        return b, 0

    s = TraceSigner(backend_dsn, tmp_path, scrubber=reenter)
    holder["engine"] = s.engine
    try:
        s.engine.receive_and_dizoziz(batch([s.trace()]))
        assert sorted(seen) == sorted(METHODS)
        assert all("from inside an engine call" in text for text in seen.values()), seen
        assert s.engine.quarnnode_count_delivery_attestations(ANN) == 0
    finally:
        s.engine.close()

"""Key revocations through the Engine methods, on both backends: the write and its refusals (signer,
signatures, authority, anti-rollback, half-completed rows), the JSON form, the reads by key and as a
paged log, the post-quantum completion by the cold path, a caller and the sweep, and what a revoked
key can no longer do."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch  # noqa: E402
from shape_check import mismatches  # noqa: E402


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Peer:
    """A key held outside the engine (python-cryptography), registered self-signed or under a parent."""

    def __init__(self, key_id=None):
        self.key_id = key_id or unique("peer")
        self.private = Ed25519PrivateKey.generate()
        self.public_b64 = b64(self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                                      serialization.PublicFormat.Raw))

    def sign(self, body):
        return self.private.sign(body)


def key_record(key_id, public_b64, sign, scrub_key_id, pqc_public=None, pqc_sign=None):
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = canonical(envelope)
    classical = sign(body)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": public_b64, "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(classical),
        "scrub_key_id": scrub_key_id, "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    if pqc_public:
        record["pubkey_ml_dsa_65_base64"] = pqc_public
        record["scrub_signature_pqc"] = b64(pqc_sign(body + classical))
    return json.dumps({"record": record})


def register_peer(e, peer, parent_sign=None, parent_id=None):
    e.put_public_key(key_record(peer.key_id, peer.public_b64, parent_sign or peer.sign, parent_id or peer.key_id))
    return peer


def revocation(sign, revoked, revoking, scrub_ts="2026-02-01T00:00:00Z", effective="2026-02-01T00:00:00Z",
               revocation_id=None, pqc_sign=None, envelope_extra=None, **overrides):
    revocation_id = revocation_id or str(uuid.uuid4())
    envelope = {"revocation_id": revocation_id, "revoked_key_id": revoked, "revoking_key_id": revoking,
                "effective_at": effective}
    envelope.update(envelope_extra or {})
    body = canonical(envelope)
    classical = sign(body)
    r = {
        "revocation_id": revocation_id, "revoked_key_id": revoked, "revoking_key_id": revoking,
        "revoked_at": scrub_ts, "effective_at": effective, "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(classical),
        "scrub_key_id": revoking, "scrub_timestamp": scrub_ts, "dizoziz_row_hash": "bogus",
    }
    if pqc_sign:
        r["scrub_signature_pqc"] = b64(pqc_sign(body + classical))
        r["pqc_completed_at"] = "2026-02-01T00:00:01Z"
    r.update(overrides)
    return json.dumps({"revocation": r})


def seed_files(tmp_path):
    """The test's own local key material: every engine of one test shares it, no two tests do."""
    for name in ("ed", "pq"):
        if not (tmp_path / name).exists():
            (tmp_path / name).write_bytes(os.urandom(32))
    return str(tmp_path / "ed"), str(tmp_path / "pq")


def open_engine(dsn, tmp_path, key_id, pqc=True, sweep_on_init=False):
    ed, pq = seed_files(tmp_path)
    kwargs = {"local_key_id": key_id, "local_key_path": ed, "pqc_sweep_on_init": sweep_on_init}
    if pqc:
        kwargs.update(local_pqc_key_id="lpk", local_pqc_key_path=pq)
    return q.Engine(dsn, unique("k"), **kwargs)


@pytest.fixture
def local(backend_dsn, tmp_path):
    """An engine whose local hybrid identity is a registered federation key with its ML-DSA-65 half."""
    e = open_engine(backend_dsn, tmp_path, unique("lk"))
    key_id = e.local_key_id()
    e.put_public_key(key_record(key_id, e.local_public_key_b64(), e.local_sign, key_id,
                                e.local_pqc_public_key_b64(), e.local_pqc_sign))
    yield e, key_id
    e.close()


def rows_of(e, key_id):
    return json.loads(e.revocations_for(key_id))


def wait_for(predicate, seconds=120.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# ---- write, JSON form, reads by key --------------------------------------------------------------

def test_self_revocation_round_trip_and_json_form(local):
    e, _ = local
    p = register_peer(e, Peer())
    rid = str(uuid.uuid4()).upper()
    assert e.put_revocation(revocation(p.sign, p.key_id, p.key_id, revocation_id=rid,
                                       scrub_ts="2026-02-01T12:00:00.120Z", effective="2099-01-01T00:00:00Z")) is None
    [row] = rows_of(e, p.key_id)
    # A pending row without reason in region "us": exactly these members, in this order.
    assert list(row) == ["revocation_id", "revoked_key_id", "revoking_key_id", "revoked_at", "effective_at",
                         "revocation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_key_id",
                         "scrub_timestamp", "dizoziz_row_hash"]
    assert row["revocation_id"] == rid.lower()
    assert row["scrub_timestamp"] == "2026-02-01T12:00:00.120Z"
    assert row["dizoziz_row_hash"] != "bogus" and len(row["dizoziz_row_hash"]) == 64
    # Only the revoked side answers; ids match exactly.
    assert e.revocations_for(p.key_id.upper()) == "[]"
    assert e.revocations_for("") == "[]"
    # deregister_federation_key is the same road: the same text is now a rollback.
    same = revocation(p.sign, p.key_id, p.key_id, scrub_ts="2026-02-01T12:00:00.120Z", effective="2099-01-01T00:00:00Z")
    for method in (e.put_revocation, e.deregister_federation_key):
        with pytest.raises(ValueError) as info:
            method(same)
        assert str(info.value) == "federation_revocation_rollback"


def test_order_reason_region_and_envelope_form(local):
    e, _ = local
    p = register_peer(e, Peer())
    stamps = [("2026-02-01T00:00:00Z", "2098-03-01T00:00:00Z"), ("2026-02-02T00:00:00Z", "2099-01-01T00:00:00Z"),
              ("2026-02-03T00:00:00Z", "2025-01-01T00:00:00.000001Z")]
    for scrub, effective in stamps:
        e.put_revocation(revocation(p.sign, p.key_id, p.key_id, scrub, effective,
                                    envelope_extra={"b": "caf\u00e9", "a": [1, "\n"]}, reason="",
                                    observed_region="apac"))
    rows = rows_of(e, p.key_id)
    assert [r["effective_at"] for r in rows] == ["2099-01-01T00:00:00Z", "2098-03-01T00:00:00Z",
                                                 "2025-01-01T00:00:00.000001Z"]
    text = e.revocations_for(p.key_id)
    assert '"reason":""' in text and '"observed_region":"apac","dizoziz_row_hash"' in text
    assert '"revocation_envelope":{"a":[1,"\\n"],"b":"caf\u00e9",' in text


# ---- refusals ---------------------------------------------------------------------------------------

def refusal_cases():
    # (name, builder(e, local_key, peer, child, stranger) -> text, kind)
    return [
        ("stranger revokes a peer", lambda e, lk, p, c, s: revocation(s.sign, p.key_id, s.key_id),
         "federation_signature_invalid"),
        ("child revokes its parent", lambda e, lk, p, c, s: revocation(c.sign, lk, c.key_id),
         "federation_signature_invalid"),
        ("revoking is not the scrub key", lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id,
                                                                             scrub_key_id=s.key_id),
         "federation_signature_invalid"),
        ("signature of another key", lambda e, lk, p, c, s: revocation(s.sign, p.key_id, p.key_id),
         "federation_signature_invalid"),
        ("unregistered signer", lambda e, lk, p, c, s: revocation(Peer().sign, "nobody", "nobody"),
         "federation_signature_invalid"),
        ("column disagrees with the envelope",
         lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, effective_at="2020-01-01T00:00:00Z"),
         "federation_signature_invalid"),
        ("pqc half from a signer without ML-DSA-65",
         lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, pqc_sign=e.local_pqc_sign),
         "federation_signature_invalid"),
        ("pqc half that does not verify",
         lambda e, lk, p, c, s: revocation(e.local_sign, lk, lk, pqc_sign=lambda m: e.local_pqc_sign(m + b"x")),
         "federation_signature_invalid"),
        ("signature without its instant",
         lambda e, lk, p, c, s: revocation(e.local_sign, lk, lk, pqc_sign=e.local_pqc_sign, pqc_completed_at=None),
         "federation_invalid_argument"),
        ("instant without its signature",
         lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, pqc_completed_at="2026-02-01T00:00:00Z"),
         "federation_invalid_argument"),
        ("region in upper case", lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, observed_region="US"),
         "federation_region_rejected"),
        ("empty region", lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, observed_region=""),
         "federation_region_rejected"),
        ("id not a UUID", lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, revocation_id="r-1"),
         "federation_invalid_argument"),
        ("odd hex content hash",
         lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, original_content_hash="abc"),
         "federation_invalid_argument"),
        ("NUL in the reason", lambda e, lk, p, c, s: revocation(p.sign, p.key_id, p.key_id, reason="a\u0000b"),
         "federation_invalid_argument"),
    ]


@pytest.mark.parametrize("name, build, kind", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_refusals_store_nothing(local, name, build, kind):
    e, lk = local
    p = register_peer(e, Peer())
    c = register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk)
    s = register_peer(e, Peer())
    with pytest.raises(ValueError) as info:
        e.put_revocation(build(e, lk, p, c, s))
    assert str(info.value) == kind
    for key in (lk, p.key_id, c.key_id, s.key_id):
        assert rows_of(e, key) == []


def test_authority_runs_down_the_provenance_chain(local):
    e, lk = local
    child = register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk)
    grandchild = register_peer(e, Peer(), parent_sign=child.sign, parent_id=child.key_id)
    # The revoked key itself, its parent and the root all may revoke it.
    e.put_revocation(revocation(grandchild.sign, grandchild.key_id, grandchild.key_id,
                                scrub_ts="2026-02-01T00:00:00Z", effective="2099-01-01T00:00:00Z"))
    e.put_revocation(revocation(child.sign, grandchild.key_id, child.key_id, scrub_ts="2026-02-02T00:00:00Z",
                                effective="2099-01-01T00:00:00Z"))
    e.put_revocation(revocation(e.local_sign, grandchild.key_id, lk, scrub_ts="2026-02-03T00:00:00Z"))
    assert {r["revoking_key_id"] for r in rows_of(e, grandchild.key_id)} == {lk, child.key_id, grandchild.key_id}
    # A revoked signer (the root's revocation is in force) revokes nothing more.
    with pytest.raises(ValueError) as info:
        e.put_revocation(revocation(grandchild.sign, grandchild.key_id, grandchild.key_id,
                                    scrub_ts="2026-02-04T00:00:00Z"))
    assert str(info.value) == "federation_signature_invalid"


def authority_cases():
    # (name, (revoked, revoking) picked from the tree root > a > b > c, with a sibling s of a and a key
    # that is not registered; stored or the refusal's kind)
    return [
        ("three links up", ("c", "root"), None),
        ("two links up", ("c", "a"), None),
        ("the parent", ("c", "b"), None),
        ("itself", ("c", "c"), None),
        ("a sibling of an ancestor", ("c", "s"), "federation_signature_invalid"),
        ("a descendant revokes its ancestor", ("a", "c"), "federation_signature_invalid"),
        ("a key that is not registered", ("nobody", "root"), "federation_signature_invalid"),
    ]


@pytest.mark.parametrize("name, pair, kind", authority_cases(), ids=[c[0] for c in authority_cases()])
def test_authority_along_chains_of_every_length(local, name, pair, kind):
    e, lk = local
    a = register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk)
    b = register_peer(e, Peer(), parent_sign=a.sign, parent_id=a.key_id)
    c = register_peer(e, Peer(), parent_sign=b.sign, parent_id=b.key_id)
    s = register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk)
    signers = {"root": (e.local_sign, lk), "a": (a.sign, a.key_id), "b": (b.sign, b.key_id),
               "c": (c.sign, c.key_id), "s": (s.sign, s.key_id)}
    revoked = signers[pair[0]][1] if pair[0] in signers else unique(pair[0])
    sign, revoking = signers[pair[1]]
    text = revocation(sign, revoked, revoking, effective="2099-01-01T00:00:00Z")
    if kind is None:
        e.put_revocation(text)
        assert [r["revoking_key_id"] for r in rows_of(e, revoked)] == [revoking]
    else:
        with pytest.raises(ValueError) as info:
            e.put_revocation(text)
        assert str(info.value) == kind
        assert rows_of(e, revoked) == []


def test_anti_rollback(local):
    e, _ = local
    p = register_peer(e, Peer())
    e.put_revocation(revocation(p.sign, p.key_id, p.key_id, scrub_ts="2026-02-01T00:00:00.000002Z",
                                effective="2099-01-01T00:00:00Z", observed_region="eu"))
    for stamp in ("2026-02-01T00:00:00.000002Z", "2026-02-01T00:00:00.000001Z", "2026-01-31T00:00:00Z"):
        with pytest.raises(ValueError) as info:
            e.put_revocation(revocation(p.sign, p.key_id, p.key_id, scrub_ts=stamp,
                                        effective="2099-01-01T00:00:00Z"))
        assert str(info.value) == "federation_revocation_rollback"
    e.put_revocation(revocation(p.sign, p.key_id, p.key_id, scrub_ts="2026-02-01T00:00:00.000003Z",
                                effective="2099-01-01T00:00:00Z"))
    assert len(rows_of(e, p.key_id)) == 2


def later_write_cases():
    # (name, steps): after a first write signed by the local key, each step is (revoked, scrub time,
    # effective time, signed with its ML-DSA-65 half: None / "valid" / "broken", stored or the kind
    # of its refusal). Revoked keys: "a" and "b" are children of the local key, "peer" is self-signed.
    return [
        ("another child", [("b", "2026-03-01T00:00:00Z", "2099-01-01T00:00:00Z", None, None)]),
        ("with an ML-DSA-65 half", [("b", "2026-03-01T00:00:00Z", "2099-01-01T00:00:00Z", "valid", None)]),
        ("with a broken ML-DSA-65 half",
         [("b", "2026-03-01T00:00:00Z", "2099-01-01T00:00:00Z", "broken", "federation_signature_invalid")]),
        ("no authority", [("peer", "2026-03-01T00:00:00Z", "2099-01-01T00:00:00Z", None,
                           "federation_signature_invalid")]),
        ("rolled back", [("a", "2026-01-15T00:00:00Z", "2099-01-01T00:00:00Z", None,
                          "federation_revocation_rollback")]),
        ("signer revoked in between", [("self", "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z", None, None),
                                       ("b", "2026-03-02T00:00:00Z", "2099-01-01T00:00:00Z", None,
                                        "federation_signature_invalid")]),
    ]


@pytest.mark.parametrize("name, steps", later_write_cases(), ids=[c[0] for c in later_write_cases()])
def test_later_writes_of_one_signer_are_checked_alike(local, name, steps):
    """A signer's second write is checked as fully as its first: every refusal, every stored row."""
    e, lk = local
    keys = {"a": register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk).key_id,
            "b": register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk).key_id,
            "peer": register_peer(e, Peer()).key_id, "self": lk}
    e.put_revocation(revocation(e.local_sign, keys["a"], lk, scrub_ts="2026-02-01T00:00:00Z",
                                effective="2099-01-01T00:00:00Z"))
    pqc = {None: None, "valid": e.local_pqc_sign, "broken": lambda m: e.local_pqc_sign(m + b"x")}
    for revoked, scrub_ts, effective, half, kind in steps:
        before = rows_of(e, keys[revoked])
        text = revocation(e.local_sign, keys[revoked], lk, scrub_ts=scrub_ts, effective=effective,
                          pqc_sign=pqc[half])
        if kind is None:
            assert e.put_revocation(text) is None
            rid = json.loads(text)["revocation"]["revocation_id"]
            # (the engine's cold path may complete a pending row of its own key meanwhile)
            assert [r["revocation_id"] for r in rows_of(e, keys[revoked])] == \
                sorted([rid] + [r["revocation_id"] for r in before], key=lambda i: i != rid)
        else:
            with pytest.raises(ValueError) as info:
                e.put_revocation(text)
            assert str(info.value) == kind
            assert rows_of(e, keys[revoked]) == before


def test_writers_of_one_key_race_and_exactly_one_wins(local):
    """Writers of one revoked key at one instant, all at once: the rule admits one, refuses the others."""
    e, _ = local
    p = register_peer(e, Peer())
    writers = 6
    stamps = ["2026-02-01T00:00:00Z", "2026-02-02T00:00:00Z", "2026-02-03T00:00:00Z"]
    for stamp in stamps:
        texts = [revocation(p.sign, p.key_id, p.key_id, scrub_ts=stamp, effective="2099-01-01T00:00:00Z")
                 for _ in range(writers)]
        barrier = threading.Barrier(writers)
        outcomes = []
        lock = threading.Lock()

        def write(text):
            barrier.wait()
            try:
                e.put_revocation(text)
                result = "stored"
            except ValueError as err:
                result = str(err)
            with lock:
                outcomes.append(result)

        threads = [threading.Thread(target=write, args=(text,)) for text in texts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes) == ["federation_revocation_rollback"] * (writers - 1) + ["stored"]
    assert sorted(r["scrub_timestamp"] for r in rows_of(e, p.key_id)) == stamps


def test_failed_insert_leaves_the_engine_usable(local):
    """A write that passes every check and fails in the insert itself (an id already stored, for another
    key) stores nothing, and the engine's next writes and reads work."""
    e, _ = local
    p, other = register_peer(e, Peer()), register_peer(e, Peer())
    taken = str(uuid.uuid4())
    e.put_revocation(revocation(p.sign, p.key_id, p.key_id, revocation_id=taken, effective="2099-01-01T00:00:00Z"))
    for n in range(3):
        with pytest.raises(RuntimeError) as info:
            e.put_revocation(revocation(other.sign, other.key_id, other.key_id, revocation_id=taken,
                                        scrub_ts=f"2026-02-0{n + 1}T00:00:00Z", effective="2099-01-01T00:00:00Z"))
        assert str(info.value) == "federation_backend"
    assert rows_of(e, other.key_id) == []
    e.put_revocation(revocation(other.sign, other.key_id, other.key_id, scrub_ts="2026-02-01T00:00:00Z",
                                effective="2099-01-01T00:00:00Z"))
    with pytest.raises(ValueError) as info:
        e.put_revocation(revocation(other.sign, other.key_id, other.key_id, scrub_ts="2026-02-01T00:00:00Z",
                                    effective="2099-01-01T00:00:00Z"))
    assert str(info.value) == "federation_revocation_rollback"
    assert [len(rows_of(e, k)) for k in (p.key_id, other.key_id)] == [1, 1]


def test_decode_refusals(local):
    e, _ = local
    for text in ("", "{}", '{"revocation": {}}', "[" * 200 + "]" * 200):
        with pytest.raises(ValueError) as info:
            e.put_revocation(text)
        assert str(info.value).startswith("SignedRevocation JSON decode: ")
    with pytest.raises(TypeError):
        e.put_revocation(None)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.put_revocation("{}")


# ---- post-quantum completion -------------------------------------------------------------------

def test_cold_path_completes_once_and_attach_refusals(local):
    e, lk = local
    child = register_peer(e, Peer(), parent_sign=e.local_sign, parent_id=lk)
    text = revocation(e.local_sign, child.key_id, lk)
    rid = json.loads(text)["revocation"]["revocation_id"]
    e.put_revocation(text)
    # Completed before put_revocation returned.
    assert "pqc_completed_at" in rows_of(e, child.key_id)[0]
    [row] = rows_of(e, child.key_id)
    assert row["scrub_signature_pqc"]
    # A second completion, by any form of the id, is refused and changes nothing.
    body = canonical(row["revocation_envelope"])
    sig = b64(e.local_pqc_sign(body + base64.b64decode(row["scrub_signature_classical"])))
    cases = [(rid, "federation_conflict"), (rid.upper(), "federation_conflict"),
             ("{" + rid + "}", "federation_conflict"), (str(uuid.uuid4()), "federation_invalid_argument"),
             ("not-a-uuid", "federation_invalid_argument")]
    for given, kind in cases:
        with pytest.raises(ValueError) as info:
            e.attach_revocation_pqc_signature(given, sig)
        assert str(info.value) == kind
    assert rows_of(e, child.key_id) == [row]
    # Nothing of ours is pending any more.
    assert e.run_pqc_sweep()["by_table"]["federation_revocations"] == {"scanned": 0, "signed": 0, "failed": 0}
    assert rows_of(e, child.key_id) == [row]


def pending_row_of_local_key(dsn, tmp_path, key_id):
    """A revocation signed by the local key, stored by an engine without the post-quantum key."""
    writer = open_engine(dsn, tmp_path, key_id, pqc=False)
    child = register_peer(writer, Peer(), parent_sign=writer.local_sign, parent_id=key_id)
    text = revocation(writer.local_sign, child.key_id, key_id)
    writer.put_revocation(text)
    writer.close()
    q.reset_engine()
    return child, json.loads(text)["revocation"]


def test_attach_verifies_before_completing(local, backend_dsn, tmp_path):
    e, lk = local
    e.close()
    q.reset_engine()
    child, r = pending_row_of_local_key(backend_dsn, tmp_path, lk)
    e = open_engine(backend_dsn, tmp_path, lk)
    body = canonical(r["revocation_envelope"])
    classical = base64.b64decode(r["scrub_signature_classical"])
    for bad in (b64(e.local_pqc_sign(body + classical + b"x")), "", "not base64!"):
        with pytest.raises(ValueError) as info:
            e.attach_revocation_pqc_signature(r["revocation_id"], bad)
        assert str(info.value) == "federation_signature_invalid"
    assert "pqc_completed_at" not in rows_of(e, child.key_id)[0]
    e.attach_revocation_pqc_signature(r["revocation_id"], b64(e.local_pqc_sign(body + classical)))
    assert "pqc_completed_at" in rows_of(e, child.key_id)[0]
    e.close()


def test_attach_reads_the_signers_own_revocations(local, backend_dsn, tmp_path):
    # Two pending rows of the local key: a child's revocation, then the key's revocation of itself
    # (in force). The key's own revocation still completes; the child's no longer does.
    e, lk = local
    e.close()
    q.reset_engine()
    writer = open_engine(backend_dsn, tmp_path, lk, pqc=False)
    child = register_peer(writer, Peer(), parent_sign=writer.local_sign, parent_id=lk)
    texts = [revocation(writer.local_sign, child.key_id, lk),
             revocation(writer.local_sign, lk, lk, scrub_ts="2026-02-02T00:00:00Z")]
    for text in texts:
        writer.put_revocation(text)
    writer.close()
    q.reset_engine()
    e = open_engine(backend_dsn, tmp_path, lk)
    child_row, own_row = (json.loads(t)["revocation"] for t in texts)

    def completion(r):
        body = canonical(r["revocation_envelope"])
        return b64(e.local_pqc_sign(body + base64.b64decode(r["scrub_signature_classical"])))

    with pytest.raises(ValueError) as info:
        e.attach_revocation_pqc_signature(child_row["revocation_id"], completion(child_row))
    assert str(info.value) == "federation_signature_invalid"
    assert "pqc_completed_at" not in rows_of(e, child.key_id)[0]
    e.attach_revocation_pqc_signature(own_row["revocation_id"], completion(own_row))
    assert "pqc_completed_at" in rows_of(e, lk)[0]
    e.close()


def test_caller_and_sweeps_race_for_one_row(local, backend_dsn, tmp_path):
    e, lk = local
    e.close()
    q.reset_engine()
    child, r = pending_row_of_local_key(backend_dsn, tmp_path, lk)
    e = open_engine(backend_dsn, tmp_path, lk)
    sig = b64(e.local_pqc_sign(canonical(r["revocation_envelope"]) + base64.b64decode(r["scrub_signature_classical"])))
    outcomes = []
    lock = threading.Lock()

    def attach():
        try:
            e.attach_revocation_pqc_signature(r["revocation_id"], sig)
            result = "signed"
        except ValueError as err:
            result = str(err)
        with lock:
            outcomes.append(result)

    def sweep():
        report = e.run_pqc_sweep()["by_table"]["federation_revocations"]
        with lock:
            outcomes.append("signed" if report["signed"] else "swept-nothing")

    threads = [threading.Thread(target=f) for f in (attach, sweep, attach, sweep)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes.count("signed") == 1
    assert set(outcomes) <= {"signed", "swept-nothing", "federation_conflict"}
    assert "pqc_completed_at" in rows_of(e, child.key_id)[0]
    e.close()


def test_sweep_counts_and_foreign_rows(local, backend_dsn, tmp_path):
    e, lk = local
    p = register_peer(e, Peer())
    # A peer's pending row is never ours to complete.
    e.put_revocation(revocation(p.sign, p.key_id, p.key_id))
    e.close()
    q.reset_engine()
    bare = q.Engine(backend_dsn, unique("k"))
    with pytest.raises(ValueError) as info:
        bare.run_pqc_sweep()
    assert str(info.value).startswith("no local PQC key configured")
    bare.close()
    q.reset_engine()
    child, r = pending_row_of_local_key(backend_dsn, tmp_path, lk)
    e = open_engine(backend_dsn, tmp_path, lk)
    assert e.run_pqc_sweep(batch_size=0)["scanned"] == 0
    report = e.run_pqc_sweep()
    assert list(report) == ["scanned", "signed", "failed", "by_table"]
    assert list(report["by_table"]) == ["federation_keys", "federation_attestations", "federation_revocations"]
    assert report["by_table"]["federation_revocations"] == {"scanned": 1, "signed": 1, "failed": 0}
    assert "pqc_completed_at" in rows_of(e, child.key_id)[0]
    assert "pqc_completed_at" not in rows_of(e, p.key_id)[0]
    # A negative batch lists nothing (the listings refuse it) and raises nothing.
    assert e.run_pqc_sweep(batch_size=-1)["scanned"] == 0


def pg_rows(dsn, sql):
    """Rows of a PostgreSQL query as dicts (psql, outside the engine)."""
    wrapped = f"SELECT coalesce(json_agg(t), '[]'::json) FROM ({sql}) t"
    out = subprocess.run(["psql", dsn, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", wrapped], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def test_swept_signatures_read_back_as_written_and_uncompressed_on_postgres(local, backend_dsn, tmp_path):
    e, lk = local
    e.close()
    q.reset_engine()
    child, r = pending_row_of_local_key(backend_dsn, tmp_path, lk)
    e = open_engine(backend_dsn, tmp_path, lk)
    assert e.run_pqc_sweep()["by_table"]["federation_revocations"] == {"scanned": 1, "signed": 1, "failed": 0}
    [row] = rows_of(e, child.key_id)
    body = canonical(r["revocation_envelope"])
    classical = base64.b64decode(r["scrub_signature_classical"])
    # Deterministic signing: the stored text is the signature of the row's message, whole.
    assert row["scrub_signature_pqc"] == b64(e.local_pqc_sign(body + classical))
    assert len(row["scrub_signature_pqc"]) > 4000
    if not backend_dsn.startswith("sqlite"):
        # The post-quantum signature texts are kept out of line as they are: no compression pass on
        # every completion.
        storage = pg_rows(backend_dsn, "SELECT c.relname AS tbl, a.attstorage AS storage FROM pg_attribute a "
                                       "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON "
                                       "n.oid = c.relnamespace WHERE n.nspname = 'quarnvorn' AND c.relname IN "
                                       "('federation_keys', 'federation_attestations', 'federation_revocations') "
                                       "AND a.attname = 'scrub_signature_pqc' ORDER BY c.relname")
        assert storage == [{"tbl": "federation_attestations", "storage": "e"},
                           {"tbl": "federation_keys", "storage": "e"},
                           {"tbl": "federation_revocations", "storage": "e"}]
        kept = pg_rows(backend_dsn, "SELECT pg_column_compression(scrub_signature_pqc) AS c, "
                                    "scrub_signature_pqc AS s FROM quarnvorn.federation_revocations "
                                    f"WHERE revocation_id = '{r['revocation_id']}'")
        assert kept == [{"c": None, "s": row["scrub_signature_pqc"]}]
    e.close()


def test_startup_sweep_runs_on_postgres_only(local, backend_dsn, tmp_path):
    e, lk = local
    e.close()
    q.reset_engine()
    child, r = pending_row_of_local_key(backend_dsn, tmp_path, lk)
    e = open_engine(backend_dsn, tmp_path, lk, sweep_on_init=True)
    if backend_dsn.startswith("sqlite"):
        time.sleep(0.3)
        assert "pqc_completed_at" not in rows_of(e, child.key_id)[0]
    else:
        assert wait_for(lambda: "pqc_completed_at" in rows_of(e, child.key_id)[0])
    e.close()


# ---- listing ---------------------------------------------------------------------------------------

def test_listing_pages_filters_and_cursors(local):
    e, lk = local
    p = register_peer(e, Peer())
    same = "2026-02-05T00:00:00Z"
    ids = sorted(str(uuid.uuid4()) for _ in range(2))
    e.put_revocation(revocation(p.sign, p.key_id, p.key_id, "2026-02-01T00:00:00Z", "2099-01-01T00:00:00Z"))
    for i, rid in enumerate(ids):
        e.put_revocation(revocation(p.sign, p.key_id, p.key_id, f"2026-02-0{2 + i}T00:00:00Z",
                                    "2099-01-01T00:00:00Z", revocation_id=rid, revoked_at=same))
    flt = json.dumps({"revoked_key_id": p.key_id})
    page = json.loads(e.list_revocations(flt, None, 2, None))
    # Newest revoked_at first; at equal times the greater id first.
    assert [r["revocation_id"] for r in page["items"]] == [ids[1], ids[0]]
    assert list(page["next_cursor"]) == ["version", "last_revoked_at", "last_revocation_id"]
    assert page["next_cursor"]["last_revoked_at"] == same
    second = json.loads(e.list_revocations(flt, json.dumps(page["next_cursor"]), 2, None))
    assert len(second["items"]) == 1 and second["next_cursor"] is None
    exact = json.loads(e.list_revocations(flt, json.dumps(page["next_cursor"]), 1, None))
    assert exact["next_cursor"] is not None
    assert json.loads(e.list_revocations(flt, json.dumps(exact["next_cursor"]), 1, None)) == \
        {"items": [], "next_cursor": None}
    # Filters: revoking key, completion state, array form; an unknown caller sees the same rows.
    assert len(json.loads(e.list_revocations(json.dumps({"revoking_key_id": p.key_id}), None, 10, None))["items"]) == 3
    assert len(json.loads(e.list_revocations(json.dumps([p.key_id, None, True]), None, 10, None))["items"]) == 0
    assert len(json.loads(e.list_revocations(json.dumps([p.key_id, None, False]), None, 10, "nobody"))["items"]) == 3
    compact = e.list_revocations(json.dumps({"revoked_key_id": unique("none")}), None, 1, None)
    assert compact == '{"items":[],"next_cursor":null}'


def test_listing_pages_are_what_the_reference_describes(local):
    e, _ = local
    p = register_peer(e, Peer())
    for day in (2, 3, 4):
        e.put_revocation(revocation(p.sign, p.key_id, p.key_id, f"2026-02-0{day}T00:00:00Z", "2099-01-01T00:00:00Z"))
    flt = json.dumps({"revoked_key_id": p.key_id})
    full = json.loads(e.list_revocations(flt, None, 2, None))
    last = json.loads(e.list_revocations(flt, json.dumps(full["next_cursor"]), 2, None))
    assert full["next_cursor"] is not None and last["next_cursor"] is None and last["items"]
    assert [mismatches(page, "RevocationListPage") for page in (full, last)] == [[], []]
    # The cursor the page describes is the one the listing reads back.
    assert [m[0] for m in q._json_shapes["RevocationCursor"]["members"]] == list(full["next_cursor"])


@pytest.mark.parametrize("filter_json, cursor_json, limit, error, message", [
    ("{}", None, 0, ValueError, "read_invalid_argument"),
    ("{}", None, -1, ValueError, "read_invalid_argument"),
    ("{}", None, 10001, ValueError, "read_invalid_argument"),
    ("{}", json.dumps({"version": "v2", "last_revoked_at": "2026-01-01T00:00:00Z", "last_revocation_id": "x"}), 5,
     ValueError, "read_invalid_cursor"),
    ("null", None, 5, ValueError, "RevocationFilter JSON decode: "),
    ("{} x", None, 5, ValueError, "RevocationFilter JSON decode: "),
    ('{"revoked_key_id": "a", "revoked_key_id": "b"}', None, 5, ValueError, "RevocationFilter JSON decode: "),
    ('["a"]', None, 5, ValueError, "RevocationFilter JSON decode: "),
    ("{}", json.dumps({"version": "v1", "last_revoked_at": "2026-01-01T00:00:00Z"}), 5, ValueError,
     "RevocationCursor JSON decode: "),
    ("{}", json.dumps({"version": "v1", "last_revoked_at": "yesterday", "last_revocation_id": "x"}), 5, ValueError,
     "RevocationCursor JSON decode: "),
])
def test_listing_refusals(local, filter_json, cursor_json, limit, error, message):
    e, _ = local
    with pytest.raises(error) as info:
        e.list_revocations(filter_json, cursor_json, limit, None)
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


def test_listing_limits_accepted_and_arguments_required(local):
    e, _ = local
    for limit in (1, 10000):
        json.loads(e.list_revocations(json.dumps({"revoked_key_id": unique("x")}), None, limit, None))
    with pytest.raises(TypeError):
        e.list_revocations("{}", None, 5)


# ---- a revoked key stops verifying, ingesting and registering -------------------------------------

def test_revoked_key_stops_verifying_ingesting_and_registering(backend_dsn, tmp_path):
    signer = Signer(backend_dsn, tmp_path)
    e = signer.engine
    message = b"hello"
    classical = e.local_sign(message)
    sig = b64(classical)
    # The registration returned with its post-quantum half attached: both halves are checked.
    pq = b64(e.local_pqc_sign(message + classical))
    verdict = e.verify_hybrid_via_directory(message, signer.key_id, sig, pq, "strict", None)
    assert verdict
    e.receive_and_dizoziz(batch([signer.trace()]))
    child = Peer()
    e.put_public_key(key_record(child.key_id, child.public_b64, e.local_sign, signer.key_id))

    e.put_revocation(revocation(e.local_sign, signer.key_id, signer.key_id, effective="2026-01-01T00:00:00Z"))

    with pytest.raises(ValueError) as info:
        e.verify_hybrid_via_directory(message, signer.key_id, sig, pq, "strict", None)
    assert str(info.value) == "verify_unknown_key"
    with pytest.raises(ValueError) as info:
        e.receive_and_dizoziz(batch([signer.trace(), signer.trace()]))
    assert str(info.value) == "verify_unknown_key"
    other = Peer()
    with pytest.raises(ValueError) as info:
        e.put_public_key(key_record(other.key_id, other.public_b64, e.local_sign, signer.key_id))
    assert str(info.value) == "federation_signature_invalid"
    e.close()


def test_scheduled_revocation_is_not_yet_in_force(backend_dsn, tmp_path):
    signer = Signer(backend_dsn, tmp_path)
    e = signer.engine
    e.put_revocation(revocation(e.local_sign, signer.key_id, signer.key_id, effective="2099-01-01T00:00:00Z"))
    assert e.receive_and_dizoziz(batch([signer.trace()]))["signatures_verified"] == 1
    e.close()

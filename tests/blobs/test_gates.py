"""The gates around blob storage, on both backends: the disk-pressure monitor with real thresholds
(its state, the accept gate of blob writes, serving blobs to peers), the local holder listing, the
content matcher of signing writes, the trust admission gate installed by a host, and the two capsules
that hand blob storage and the trust scorer to sibling modules."""
import base64
import hashlib
import json
import os
import sys
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

U64_MAX = 2**64 - 1

# Thresholds against the real free space of the test's data directory: every threshold at the
# largest value puts any volume at or below it, every threshold at 0 puts any non-full volume above.
TIERS = {
    "normal": {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": 0},
    "warn": {"warn_free_bytes": U64_MAX, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": 0},
    "crit": {"warn_free_bytes": U64_MAX, "crit_free_bytes": U64_MAX, "stop_free_bytes": 0, "host_at_risk_bytes": 0},
    "stop": {"warn_free_bytes": U64_MAX, "crit_free_bytes": U64_MAX, "stop_free_bytes": U64_MAX,
             "host_at_risk_bytes": 0},
    "host_at_risk": {"warn_free_bytes": 0, "crit_free_bytes": 0, "stop_free_bytes": 0, "host_at_risk_bytes": U64_MAX},
}
FLAGS = {"normal": (False, False, False), "warn": (False, False, False), "crit": (False, False, True),
         "stop": (True, True, True), "host_at_risk": (True, True, True)}


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def envelope_bytes(address_hex):
    return canonical({"evidence_refs": [address_hex.lower()], "kind": "holds_bytes"})


class Peer:
    """A federation key held outside the engine."""

    def __init__(self):
        self.key_id = "peer-" + uuid.uuid4().hex[:10]
        self.private = Ed25519PrivateKey.generate()
        self.public_b64 = b64(self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                                      serialization.PublicFormat.Raw))

    def sign(self, body):
        return self.private.sign(body)


def register(e, key_id, public_b64, sign, pqc_public=None, pqc_sign=None):
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = canonical(envelope)
    classical = sign(body)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": public_b64, "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": sha(body), "scrub_signature_classical": b64(classical), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    if pqc_public:
        record["pubkey_ml_dsa_65_base64"] = pqc_public
        record["scrub_signature_pqc"] = b64(pqc_sign(body + classical))
        e.register_federation_key(json.dumps({"record": record}))
    else:
        e.put_public_key(json.dumps({"record": record}))


def holding(key_id, sign, address_hex):
    body = envelope_bytes(address_hex)
    return {
        "attesting_key_id": key_id, "attestation_id": str(uuid.uuid4()), "original_content_hash_hex": sha(body),
        "scrub_signature_classical": b64(sign(body)), "scrub_signature_pqc": None, "scrub_key_id": key_id,
        "scrub_timestamp": "2026-03-01T10:00:00Z",
    }


def put_inline(e, key_id, sign, data):
    address = sha(data)
    e.put_blob_json(json.dumps({"sha256": address, "body": {"inline": b64(data)},
                                "attestation": holding(key_id, sign, address)}))
    return address


def store_local(e, data):
    address = sha(data)
    e.store_blob_local_json(json.dumps({"sha256": address, "body": {"inline": b64(data)}}))
    return address


class Node:
    """An engine on a fresh database whose local identity ("lk") and one outside peer are registered
    federation keys; reopen() builds it again on the same database with other settings."""

    def __init__(self, db, tmp_path):
        self.db = db
        (tmp_path / "ed").write_bytes(bytes([7]) * 32)
        (tmp_path / "pq").write_bytes(bytes([9]) * 32)
        self.kwargs = dict(local_key_id="lk", local_key_path=str(tmp_path / "ed"), local_pqc_key_id="lpk",
                           local_pqc_key_path=str(tmp_path / "pq"))
        self.e = None
        self.reopen()
        # The local identity answers to its key id and to its federation code (the scrub key id of
        # the engine's own signing writes).
        pub = base64.b64decode(self.e.local_public_key_b64())
        self.fedcode = "lk-" + base64.b32encode(hashlib.sha256(pub).digest()).decode()[:10].lower()
        for key_id in ("lk", self.fedcode):
            register(self.e, key_id, self.e.local_public_key_b64(), self.e.local_sign,
                     self.e.local_pqc_public_key_b64(), self.e.local_pqc_sign)
        self.peer = Peer()
        register(self.e, self.peer.key_id, self.peer.public_b64, self.peer.sign)

    def reopen(self, **extra):
        if self.e is not None:
            self.e.close()
        self.e = q.Engine(self.db.dsn, "gate-node", **self.kwargs, **extra)
        return self.e

    def own(self, data, key_id="lk"):
        return put_inline(self.e, key_id, self.e.local_sign, data)

    def peers(self, data):
        return put_inline(self.e, self.peer.key_id, self.peer.sign, data)

    def access_count(self, address):
        t = self.db.table("federation_blobs")
        key = ("X'%s'" % address) if self.db.kind == "sqlite" else ("'\\x%s'::bytea" % address)
        rows = self.db.sql(f"SELECT access_count FROM {t} WHERE sha256 = {key}")
        return int(rows[0][0]) if rows else None

    def count(self, table):
        return int(self.db.sql(f"SELECT COUNT(*) FROM {self.db.table(table)}")[0][0])

    def attestation(self, key_id, attestation_type, envelope, attestation_id=None):
        """Inserts an attestation row behind the engine's back; returns its id."""
        attestation_id = attestation_id or str(uuid.uuid4())
        text = json.dumps(envelope)
        if self.db.kind == "sqlite":
            self.db.sql("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                        "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES "
                        "(?, ?, ?, ?, '2020-01-01T00:00:00+00:00', ?, X'00', 'x', ?, '2020-01-01T00:00:00+00:00', "
                        "'h')", attestation_id, key_id, key_id, attestation_type, text, key_id)
        else:
            self.db.sql("INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, "
                        "attested_key_id, attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                        "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES "
                        "($1::uuid, $2, $2, $3, '2020-01-01T00:00:00Z', $4::json, '\\x00'::bytea, 'x', $2, "
                        "'2020-01-01T00:00:00Z', 'h')", attestation_id, key_id, attestation_type, text)
        return attestation_id


@pytest.fixture
def node(fresh_db, tmp_path):
    n = Node(fresh_db, tmp_path)
    yield n
    n.e.close()


def raises(exc, text, fn, *args):
    with pytest.raises(exc) as raised:
        fn(*args)
    assert str(raised.value) == text


# ---- disk-pressure state -------------------------------------------------------------------------

def test_state_without_a_monitor(node):
    assert node.e.disk_pressure_state() == {
        "active": False, "free_bytes": U64_MAX, "tier": "normal", "refuses_proxy_writes": False,
        "refuses_proxy_serves": False, "force_evicts_proxy": False}


@pytest.mark.parametrize("tier", list(TIERS))
def test_state_with_real_thresholds(node, tier):
    e = node.reopen(disk_pressure=TIERS[tier])
    state = e.disk_pressure_state()
    assert list(state) == ["active", "free_bytes", "tier", "refuses_proxy_writes", "refuses_proxy_serves",
                           "force_evicts_proxy"]
    assert state["active"] is True and state["tier"] == tier
    assert 0 < state["free_bytes"] < U64_MAX
    assert (state["refuses_proxy_writes"], state["refuses_proxy_serves"], state["force_evicts_proxy"]) == FLAGS[tier]


def test_state_reads_the_slot(node):
    e = node.e
    q.reset_engine()
    with pytest.raises(q.EngineClosed):
        e.disk_pressure_state()


# ---- the accept gate -----------------------------------------------------------------------------

@pytest.mark.parametrize("tier", ["stop", "host_at_risk"])
def test_stop_tier_refuses_proxied_writes_only(node, tier):
    e = node.reopen(disk_pressure=TIERS[tier])
    blobs = node.count("federation_blobs")
    # The peer's own, correctly signed write is proxied content here.
    raises(ValueError, "blob_disk_pressure_proxy_refused", node.peers, b"peer bytes")
    raises(ValueError, "blob_disk_pressure_proxy_refused", e.put_blob_signing, sha(b"x"), b64(b"x"), None, None,
           "stranger", "2026-03-01T00:00:00Z", str(uuid.uuid4()))
    assert node.count("federation_blobs") == blobs
    # Written under the engine's own identity it is stored.
    # Written under any of the engine's own key ids it is stored: the local key id, its federation
    # code, and (below) the signing key id.
    for key_id in ("lk", node.fedcode):
        own = node.own(b"own bytes " + key_id.encode(), key_id)
        assert json.loads(e.get_blob_json(own)) == {"inline": b64(b"own bytes " + key_id.encode())}
    e.put_blob_signing(sha(b"signed"), b64(b"signed"), None, None, "lk", "2026-03-01T00:00:00Z", str(uuid.uuid4()))
    assert e.has_blob_json(sha(b"signed"))
    # The signing key id is the engine's own too: the gate lets it through (it is no registered
    # federation key, so the store refuses its attestation afterwards).
    raises(ValueError, "blob_attestation_emission_failed", e.put_blob_signing, sha(b"y"), b64(b"y"), None, None,
           "gate-node", "2026-03-01T00:00:00Z", str(uuid.uuid4()))


@pytest.mark.parametrize("tier", ["normal", "warn", "crit"])
def test_milder_tiers_accept_everyone(node, tier):
    e = node.reopen(disk_pressure=TIERS[tier])
    address = node.peers(b"peer at " + tier.encode())
    assert e.has_blob_json(address)


# ---- serving to a peer ---------------------------------------------------------------------------

def test_serving_without_pressure(node):
    e = node.e
    own, peers = node.own(b"mine"), node.peers(b"theirs")
    local = store_local(e, b"local only")
    for address in (own, peers, local, peers.upper()):
        assert e.serve_blob_to_peer_json(address, "asker") == e.get_blob_json(address)
    raises(ValueError, "blob_not_held", e.serve_blob_to_peer_json, sha(b"absent"), "asker")
    raises(ValueError, "sha256 must be 32 bytes (64 hex chars), got 31 bytes", e.serve_blob_to_peer_json,
           "ab" * 31, "asker")
    with pytest.raises(ValueError) as raised:
        e.serve_blob_to_peer_json("a" * 63, "asker")
    assert str(raised.value).startswith("sha256 hex decode: ")


def test_serving_at_the_stop_tier(node):
    # What the accept gate took as the engine's own is served: held under the local key id or under
    # its federation code.
    own, coded = node.own(b"mine"), node.own(b"mine too", node.fedcode)
    peers = node.peers(b"theirs")
    local = store_local(node.e, b"local only")
    e = node.reopen(disk_pressure=TIERS["stop"])
    before = node.access_count(own)
    for asker in ("asker", ""):
        assert json.loads(e.serve_blob_to_peer_json(own, asker)) == {"inline": b64(b"mine")}
    assert node.access_count(own) == before + 2
    assert json.loads(e.serve_blob_to_peer_json(coded, "asker")) == {"inline": b64(b"mine too")}
    for address in (peers, local, sha(b"absent")):
        count = node.access_count(address)
        raises(ValueError, "blob_disk_pressure_proxy_refused", e.serve_blob_to_peer_json, address, "asker")
        assert node.access_count(address) == count
    # At the crit tier nothing is looked up: every held blob is served.
    e = node.reopen(disk_pressure=TIERS["crit"])
    assert json.loads(e.serve_blob_to_peer_json(peers, "asker")) == {"inline": b64(b"theirs")}
    raises(ValueError, "blob_not_held", e.serve_blob_to_peer_json, sha(b"absent"), "asker")


def test_a_chunked_blob_is_served_as_its_manifest(node):
    e = node.e
    chunks = [b"first chunk", b"second"]
    manifest = {"v": 1, "total_size": sum(map(len, chunks)), "chunks": [{"sha": sha(c), "size": len(c)} for c in chunks]}
    e.put_blob_chunks_json(json.dumps({"manifest": manifest,
                                       "chunks": [{"sha": sha(c), "body": {"inline": b64(c)}} for c in chunks]}))
    address = sha(json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode())
    counts = [node.access_count(sha(c)) for c in chunks]
    served = e.serve_blob_to_peer_json(address, "asker")
    assert json.loads(served) == {"chunk_dag": manifest}
    # Its chunks are not touched.
    assert [node.access_count(sha(c)) for c in chunks] == counts


# ---- local holders -------------------------------------------------------------------------------

def test_local_holders(node):
    e = node.e
    address = node.own(b"held")
    twin = node.own(b"held")  # a second holds-bytes attestation of the same key
    assert twin == address
    assert json.loads(e.list_local_holders_json(address)) == ["lk"]
    assert e.list_local_holders_json(address.upper()) == e.list_local_holders_json(address)
    dimension = "holds_bytes:sha256:" + address[:8]
    peer = node.peer.key_id
    # Another key's old attestation naming the blob second in its list counts; one naming another
    # blob of the same dimension, the hash in upper case or only the dimension's digits does not.
    kept = node.attestation(peer, dimension, {"kind": "holds_bytes", "evidence_refs": [1, address]})
    node.attestation(peer, dimension, {"kind": "holds_bytes", "evidence_refs": [address[:8] + "0" * 56]})
    node.attestation(peer, dimension, {"kind": "holds_bytes", "evidence_refs": [address.upper(), address[:8]]})
    assert sorted(json.loads(e.list_local_holders_json(address))) == ["lk", peer]
    # A withdrawal by another key does not retract the peer's holding; a non-string id does not
    # either; the peer's own withdrawal does.
    node.attestation("lk", "withdraws", {"references_attestation_id": kept})
    node.attestation(peer, "withdraws", {"references_attestation_id": [kept]})
    assert sorted(json.loads(e.list_local_holders_json(address))) == ["lk", peer]
    node.attestation(peer, "withdraws", {"references_attestation_id": kept})
    assert json.loads(e.list_local_holders_json(address)) == ["lk"]
    # An absent blob answers [] whatever attestations name it; a local blob has no holders.
    absent = sha(b"absent")
    node.attestation(peer, "holds_bytes:sha256:" + absent[:8], {"kind": "holds_bytes", "evidence_refs": [absent]})
    assert e.list_local_holders_json(absent) == "[]"
    assert e.list_local_holders_json(store_local(e, b"no holders")) == "[]"


@pytest.mark.parametrize("text, message", [
    ("a" * 63, None),
    ("ab" * 31, "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    ("", "sha256 must be 32 bytes (64 hex chars), got 0 bytes"),
    ("zz" * 32, None),
])
def test_local_holder_refusals(node, text, message):
    with pytest.raises(ValueError) as raised:
        node.e.list_local_holders_json(text)
    if message:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("sha256 hex decode: ")


# ---- the content matcher -------------------------------------------------------------------------

class Matcher:
    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def check(self, sha256_hex, body):
        self.seen.append((sha256_hex, body))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def sign_blob(e, data, key="lk"):
    return e.put_blob_signing(sha(data), b64(data), None, None, key, "2026-03-01T00:00:00Z", str(uuid.uuid4()))


@pytest.mark.parametrize("answer, error, text", [
    (None, None, None),
    ({"database": "known", "score": 0.1, "threshold": 0.9}, ValueError, "blob_hash_matched_known_bad"),
    ({"database": "known", "score": 1, "threshold": True, "extra": []}, ValueError, "blob_hash_matched_known_bad"),
    ({"database": "known", "score": "high", "threshold": 0.9}, ValueError, "blob_invalid_argument"),
    ({"database": 7, "score": 0.1, "threshold": 0.9}, ValueError, "blob_invalid_argument"),
    ({"database": "known", "score": 0.1}, ValueError, "blob_invalid_argument"),
    ({}, ValueError, "blob_invalid_argument"),
    ([], ValueError, "blob_invalid_argument"),
    (True, ValueError, "blob_invalid_argument"),
    (RuntimeError("offline"), RuntimeError, "blob_backend"),
])
def test_matcher_answers(node, answer, error, text):
    e = node.e
    matcher = Matcher(answer)
    assert e.set_perceptual_hash_matcher(matcher) is None
    data = b"matched " + uuid.uuid4().bytes
    if error:
        raises(error, text, sign_blob, e, data)
        assert not e.has_blob_json(sha(data))
    else:
        sign_blob(e, data)
        assert e.has_blob_json(sha(data))
    assert matcher.seen == [(sha(data), data)]


class SelfRemovingMatcher:
    """Takes itself out of the slot while a write holds it, and notes what its release sees."""

    def __init__(self, engine, data, seen):
        self.engine, self.data, self.seen = engine, data, seen

    def check(self, sha256_hex, body):
        self.engine.set_perceptual_hash_matcher(None)
        return None

    def __del__(self):
        # Released while the write still runs, this would be a call into the engine from inside
        # one of its own storage calls.
        try:
            self.seen.append(self.engine.has_blob_json(sha(self.data)))
        except BaseException as error:  # noqa: BLE001 - the finding is the failure itself
            self.seen.append(f"{type(error).__name__}: {error}")


def test_a_matcher_dropped_by_a_write_is_released_once_the_write_is_over(node):
    e = node.e
    data = b"dropped " + uuid.uuid4().bytes
    seen = []
    e.set_perceptual_hash_matcher(SelfRemovingMatcher(e, data, seen))
    sign_blob(e, data)
    # The write held the last reference; the release came after the write, with the lock held.
    assert seen == [True]


def test_matcher_slot(node):
    e = node.e
    assert e.set_perceptual_hash_matcher(None) is None
    first = Matcher({"database": "d", "score": 0, "threshold": 0})
    refs = sys.getrefcount(first)
    e.set_perceptual_hash_matcher(first)
    assert sys.getrefcount(first) == refs + 1
    # An object without check is accepted; signing writes then fail closed.
    e.set_perceptual_hash_matcher(object())
    assert sys.getrefcount(first) == refs
    raises(RuntimeError, "blob_backend", sign_blob, e, b"no check")
    # The empty body reaches the matcher as empty bytes; external bodies never do.
    empty = Matcher(None)
    e.set_perceptual_hash_matcher(empty)
    sign_blob(e, b"")
    e.put_blob_signing(sha(b"ext"), None, '["s3://b/x", 5]', None, "lk", "2026-03-01T00:00:00Z", str(uuid.uuid4()))
    assert empty.seen == [(sha(b""), b"")]
    # Other writes are not shown to it.
    store_local(e, b"local")
    node.own(b"whole")
    assert len(empty.seen) == 1
    e.set_perceptual_hash_matcher(None)
    sign_blob(e, b"after")
    with pytest.raises(TypeError):
        e.set_perceptual_hash_matcher()


# ---- the trust admission gate and the capsules ---------------------------------------------------

gate_probe = pytest.importorskip("_quarn_gate_probe")
capsule_probe = pytest.importorskip("_quarn_capsule_probe")


def test_blob_storage_capsule(node):
    kind = 1 if node.db.kind == "sqlite" else 0
    capsule = node.e.blob_storage_capsule()
    assert repr(capsule).split('"')[1] == "quarn_dizoziz::blob_storage"
    assert capsule_probe.blob_storage(capsule) == (kind, True)
    node.e.close()
    assert capsule_probe.blob_storage(node.e.blob_storage_capsule()) == (kind, True)


def test_trust_scoring_capsule(node):
    e = node.e
    raises(ValueError, "trust_scoring_unavailable", e.trust_scoring_capsule)
    gate_probe.install_gate(e.blob_storage_capsule(), {"good": 0.75, "gone": None, "down": "scorer offline"}, 0.5, 3)
    capsule = e.trust_scoring_capsule()
    assert repr(capsule).split('"')[1] == "quarn_dizoziz::trust_scoring"
    assert capsule_probe.trust_score(capsule, "good", 3) == (0, 0.75)
    assert capsule_probe.trust_score(capsule, "gone", 3) == (1, "gone")
    assert capsule_probe.trust_score(capsule, "down", 3) == (-1, "scorer offline")
    # The capsule keeps the scorer it was made with after the gate goes.
    gate_probe.install_gate(e.blob_storage_capsule(), None, 0.0, 0)
    assert capsule_probe.trust_score(capsule, "good", 3) == (0, 0.75)
    raises(ValueError, "trust_scoring_unavailable", e.trust_scoring_capsule)


def revocation_json(revoked, revoking, sign):
    revocation_id = str(uuid.uuid4())
    envelope = {"revocation_id": revocation_id, "revoked_key_id": revoked, "revoking_key_id": revoking,
                "effective_at": "2026-02-01T00:00:00Z"}
    body = canonical(envelope)
    return json.dumps({"revocation": {
        "revocation_id": revocation_id, "revoked_key_id": revoked, "revoking_key_id": revoking,
        "revoked_at": "2026-02-01T00:00:00Z", "effective_at": "2026-02-01T00:00:00Z",
        "revocation_envelope": envelope, "original_content_hash": sha(body), "scrub_signature_classical":
        b64(sign(body)), "scrub_key_id": revoking, "scrub_timestamp": "2026-02-01T00:00:00Z",
        "dizoziz_row_hash": ""}})


def attestation_json(key_id, sign, pqc_sign=None):
    envelope = {"n": 1}
    body = canonical(envelope)
    classical = sign(body)
    return json.dumps({"attestation": {
        "attestation_id": str(uuid.uuid4()), "attesting_key_id": key_id, "attested_key_id": key_id,
        "attestation_type": "vouches_for", "weight": None, "asserted_at": "2026-03-01T10:00:00Z",
        "expires_at": None, "attestation_envelope": envelope, "original_content_hash": sha(body),
        "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(pqc_sign(body + classical)) if pqc_sign else None, "scrub_key_id": key_id,
        "scrub_timestamp": "2026-03-01T10:00:00Z", "pqc_completed_at": None, "dizoziz_row_hash": "",
        "withdraws_admission_rule": None, "promoted_at": None}})


@pytest.mark.parametrize("score, threshold, error, text", [
    (0.49, 0.5, ValueError, "blob_trust_below_threshold"),
    (None, 0.1, ValueError, "blob_trust_below_threshold"),
    ("scorer offline", 0.1, RuntimeError, "blob_backend"),
    (0.5, 0.5, None, None),
    (None, 0.0, None, None),
    (None, -1.0, None, None),
])
def test_admission_gate_on_blob_writes(node, score, threshold, error, text):
    e = node.e
    gate_probe.install_gate(e.blob_storage_capsule(), {node.peer.key_id: score}, threshold, 0)
    gate_probe.reset_calls()
    blobs, attestations = node.count("federation_blobs"), node.count("federation_attestations")
    if error:
        raises(error, text, node.peers, b"gated")
        assert (node.count("federation_blobs"), node.count("federation_attestations")) == (blobs, attestations)
    else:
        assert e.has_blob_json(node.peers(b"gated"))
    assert gate_probe.calls() == (1 if threshold > 0 else 0)


def test_admission_gate_on_directory_writes(node):
    e, peer = node.e, node.peer
    gate_probe.install_gate(e.blob_storage_capsule(), {peer.key_id: 0.2, "lk": "scorer offline"}, 0.5, 0)
    rows = node.count("federation_revocations")
    raises(ValueError, "federation_trust_below_threshold", e.put_revocation,
           revocation_json(peer.key_id, peer.key_id, peer.sign))
    raises(ValueError, "federation_trust_below_threshold", e.put_attestation, attestation_json(peer.key_id, peer.sign))
    raises(RuntimeError, "federation_backend", e.put_attestation, attestation_json("lk", e.local_sign))
    assert node.count("federation_revocations") == rows
    # Admitted by the gate, the writes go on to their own rules.
    gate_probe.install_gate(e.blob_storage_capsule(), {peer.key_id: 0.9, "lk": 0.5}, 0.5, 0)
    attestations = node.count("federation_attestations")
    e.put_attestation(attestation_json("lk", e.local_sign, e.local_pqc_sign))
    assert node.count("federation_attestations") == attestations + 1
    with pytest.raises(ValueError) as raised:
        e.put_attestation(attestation_json(peer.key_id, peer.sign))  # no post-quantum signature
    assert str(raised.value) == "federation_federation_tier_unverified"
    try:
        e.put_revocation(revocation_json(peer.key_id, peer.key_id, peer.sign))
    except (ValueError, RuntimeError) as refused:
        assert str(refused) != "federation_trust_below_threshold"

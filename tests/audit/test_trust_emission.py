"""Trust grants emitted through the audit chain, on both backends: grant_trust, revoke_trust_grant and
backfill_v020_trust_rows. The engine's local identity is registered under its Base64 public key, the
key id the trust-grant table's foreign keys need; grantee keys likewise. Chains, leaves and heads
are checked against the stored rows with hashlib."""
import base64
import datetime as dt
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import uuid

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import quarn_dizoziz as q

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
UNKNOWN_PURPOSE = "unknown TrustPurpose (expected technical|deferral|contribution|service)"


def b64(data):
    return base64.b64encode(data).decode()


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def utc(text):
    """An RFC 3339 text or a PostgreSQL timestamptz rendering as an aware datetime."""
    text = text.replace("Z", "+00:00")
    if re.search(r"[+-]\d\d$", text):
        text += ":00"
    return dt.datetime.fromisoformat(text)


# ---- the engine and its keys ----------------------------------------------------------------------

def local_engine(db, tmp_path, key_id=None, pqc=True):
    """An engine whose local identity is registered under key_id (default: its Base64 public key)."""
    seed = os.urandom(32)
    (tmp_path / "ed.seed").write_bytes(seed)
    public = b64(raw_public(Ed25519PrivateKey.from_private_bytes(seed)))
    key_id = key_id or public
    kwargs = dict(local_key_id=key_id, local_key_path=str(tmp_path / "ed.seed"))
    if pqc:
        (tmp_path / "pq.seed").write_bytes(os.urandom(32))
        kwargs.update(local_pqc_key_id=key_id + "-pq", local_pqc_key_path=str(tmp_path / "pq.seed"))
    engine = q.Engine(db.dsn, "k", **kwargs)
    assert engine.local_public_key_b64() == public
    assert engine.register_self_federation_key("agent", "me") == key_id
    return engine, public


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def peer_key(engine, valid_until=None):
    """Registers a fresh key whose key id is its Base64 public key; returns that text."""
    private = Ed25519PrivateKey.generate()
    key_id = b64(raw_public(private))
    envelope = {"purpose": "federation", "key_id": key_id}
    body = canonical(envelope)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": key_id, "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref-" + uuid.uuid4().hex[:8], "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    if valid_until:
        record["valid_until"] = valid_until
    engine.put_public_key(json.dumps({"record": record}))
    return key_id


@pytest.fixture
def local(fresh_db, tmp_path):
    engine, public = local_engine(fresh_db, tmp_path)
    yield engine, public
    engine.close()


# ---- reading the stored rows beside the engine ---------------------------------------------------------

_SQLITE_QUERY = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
print(json.dumps([list(r) for r in con.execute(sys.argv[2])]))
"""


def query(db, sql):
    """Rows as lists; SQLite runs in another process (the engine holds its file)."""
    if db.sqlite:
        out = subprocess.run([sys.executable, "-c", _SQLITE_QUERY, db.path, sql], check=True, capture_output=True,
                             text=True).stdout
        return json.loads(out)
    out = subprocess.run(["psql", db.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-qAt", "-c",
                          f"SELECT coalesce(json_agg(x), '[]')::text FROM ({sql}) x"], check=True,
                         capture_output=True, text=True).stdout
    return [list(r.values()) for r in json.loads(out)]


def hexed(db, column):
    return (f"lower(hex({column}))" if db.sqlite else f"encode({column}, 'hex')") + f" AS {column}_hex"


def chain(db, tenant):
    """The tenant's audit rows in chain order."""
    rows = query(db, f"SELECT sequence_number, entry_id{'' if db.sqlite else '::text'}, actor_id, action_type, "
                     f"subject_kind, subject_id, payload{'' if db.sqlite else '::text'}, {hexed(db, 'prev_hash')}, "
                     f"{hexed(db, 'entry_hash')}, recorded_at, signature FROM {db.table('audit_log')} "
                     f"WHERE tenant_id = '{tenant}' ORDER BY sequence_number")
    keys = ["seq", "entry_id", "actor", "action", "subject_kind", "subject", "payload", "prev", "hash",
            "recorded_at", "signature"]
    out = [dict(zip(keys, r)) for r in rows]
    for r in out:
        r["payload"] = json.loads(r["payload"]) if isinstance(r["payload"], str) else r["payload"]
        r["prev"], r["hash"] = bytes.fromhex(r["prev"]), bytes.fromhex(r["hash"])
    return out


def leaves(db, tenant):
    rows = query(db, f"SELECT leaf_index, chain_event_id, {hexed(db, 'canonical_bytes')} FROM "
                     f"{db.table('merkle_leaves')} WHERE tenant_id = '{tenant}' ORDER BY leaf_index")
    return [(i, c, bytes.fromhex(b)) for i, c, b in rows]


def count(db, table):
    return query(db, f"SELECT count(*) FROM {db.table(table)}")[0][0]


# ---- RFC 6962 ---------------------------------------------------------------------------------------

def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def mth(hashes):
    if not hashes:
        return bytes(32)
    if len(hashes) == 1:
        return hashes[0]
    k = 1
    while k * 2 < len(hashes):
        k *= 2
    return node(mth(hashes[:k]), mth(hashes[k:]))


def verify_chain(db, tenant):
    """The chain links and hashes, and one leaf per entry whose pre-image hashes to the entry hash.
    Returns the leaf hashes in log order and each chain event's leaf index."""
    rows, ls = chain(db, tenant), leaves(db, tenant)
    assert [r["seq"] for r in rows] == list(range(1, len(rows) + 1))
    assert [i for i, _, _ in ls] == list(range(len(rows)))
    prev = bytes(32)
    for r in rows:
        assert r["prev"] == prev
        prev = r["hash"]
    by_event = {c: (i, pre_image) for i, c, pre_image in ls}
    assert sorted(by_event) == [r["seq"] for r in rows]
    for r in rows:
        assert hashlib.sha256(by_event[r["seq"]][1]).digest() == r["hash"]
    hashes = [hashlib.sha256(b"\x00" + b).digest() for _, _, b in ls]
    return hashes, {c: i for c, (i, _) in by_event.items()}


def assert_head_covers(receipt, log):
    hashes, index_of = log
    sth = receipt["sth"]
    assert receipt["tree_size_at_emit"] == sth["tree_size"]
    assert index_of[receipt["chain_event_id"]] < sth["tree_size"] <= len(hashes)
    assert bytes(sth["root_hash"]) == mth(hashes[:sth["tree_size"]])
    assert sth["log_id"] == "tenant:" + receipt["tenant_id"]


# ---- grant_trust --------------------------------------------------------------------------------------

def test_grant_receipt_entry_and_projection(fresh_db, local):
    engine, me = local
    grantee = peer_key(engine)
    first = engine.grant_trust("t1", grantee, "technical", "*", None, "")
    assert list(json.loads(first)) == ["grant_id", "chain_event_id", "chain_event_hash", "tenant_id",
                                       "tree_size_at_emit", "sth"]
    assert ": " not in first and ", " not in first
    r1 = json.loads(first)
    assert (r1["chain_event_id"], r1["tenant_id"], r1["tree_size_at_emit"]) == (1, "t1", 1)
    assert len(r1["chain_event_hash"]) == 44 and r1["chain_event_hash"].endswith("=")
    assert str(uuid.UUID(r1["grant_id"])) == r1["grant_id"]

    # Re-issued by keyword, with an offset expiry: the next entry, the same row.
    r2 = json.loads(engine.grant_trust(tenant_id="t1", grantee_key=grantee, purpose="technical", scope="*",
                                       expires_at="2030-01-01T00:00:00+02:00", rationale="why"))
    assert (r2["chain_event_id"], r2["grant_id"]) == (2, r1["grant_id"])

    rows = chain(fresh_db, "t1")
    log = verify_chain(fresh_db, "t1")
    for receipt in (r1, r2):
        assert_head_covers(receipt, log)
    e1, e2 = rows
    assert e1["prev"] == bytes(32) and e2["prev"] == e1["hash"]
    assert [b64(e["hash"]) for e in rows] == [r1["chain_event_hash"], r2["chain_event_hash"]]
    for e in rows:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", e["entry_id"])
        assert (e["actor"], e["action"], e["subject_kind"], e["subject"]) == (me, "trust_granted", "trust_grant",
                                                                             grantee)
        assert len(e["signature"]) == 88 and e["signature"].endswith("==")
        assert not re.search(r"\.\d{7}", e["recorded_at"])
    assert e1["payload"] == {"grantee_key": grantee, "purpose": "technical", "rationale": "", "scope": "*"}
    assert e2["payload"] == {"expires_at": "2029-12-31T22:00:00Z", "grantee_key": grantee, "purpose": "technical",
                             "rationale": "why", "scope": "*"}

    row = json.loads(engine.get_trust_grant(r1["grant_id"]))
    assert (row["grantee_key"], row["granter_key"], row["purpose"], row["scope"]) == (grantee, me, "technical", "*")
    assert (row["expires_at"], row["chain_event_id"], row["chain_event_hash"]) == (
        "2029-12-31T22:00:00Z", 2, r2["chain_event_hash"])
    assert utc(row["granted_at"]) == utc(e2["recorded_at"])
    assert "revoked_at" not in row
    assert [g["grant_id"] for g in json.loads(engine.lookup_trust_grant(grantee, "technical", "any"))] == \
        [r1["grant_id"]]


@pytest.mark.parametrize("text, instant", [
    ("2030-01-01T00:00:00+02:00", "2029-12-31T22:00:00Z"),
    ("2030-01-01 00:00:00 UTC", "2030-01-01T00:00:00Z"),
    ("2030-01-01T00:00:00z", "2030-01-01T00:00:00Z"),
    ("2030-01-01T00:00:00.123456789Z", "2030-01-01T00:00:00.123456Z"),
    ("2001-01-01T00:00:00Z", "2001-01-01T00:00:00Z"),
    ("2030-1-2T3:4:5Z", "2030-01-02T03:04:05Z"),
    ("+2030-01-01t00:00:00Z", "2030-01-01T00:00:00Z"),
    ("2030-01-01T00:00:00 \u221202:30", "2030-01-01T02:30:00Z"),
    ("2030-01-01T00:00:00+01 00 ", "2029-12-31T23:00:00Z"),
    (" 2030 -01 -01T 00 :00 :00.5 uTc", "2030-01-01T00:00:00.500Z"),
])
def test_expires_at_forms(fresh_db, local, text, instant):
    engine, _ = local
    receipt = json.loads(engine.grant_trust("t", peer_key(engine), "service", "s", text, "r"))
    row = json.loads(engine.get_trust_grant(receipt["grant_id"]))
    assert row["expires_at"] == instant
    assert chain(fresh_db, "t")[0]["payload"]["expires_at"] == instant


def test_refusals_before_and_inside_the_emission(fresh_db, local):
    engine, me = local
    grantee = peer_key(engine)
    ok = ["t", grantee, "technical", "s", None, "r"]

    def call(**changes):
        args = dict(zip(["tenant_id", "grantee_key", "purpose", "scope", "expires_at", "rationale"], ok))
        args.update(changes)
        return engine.grant_trust(**args)

    cases = [
        (dict(purpose="Technical"), ValueError, UNKNOWN_PURPOSE),
        (dict(purpose=" technical"), ValueError, UNKNOWN_PURPOSE),
        (dict(purpose="nope", expires_at="x"), ValueError, UNKNOWN_PURPOSE),
        (dict(expires_at="2030-01-01T00:00:00"), ValueError,
         'expires_at must be ISO-8601 (got "2030-01-01T00:00:00"): premature end of input'),
        (dict(expires_at=""), ValueError, 'expires_at must be ISO-8601 (got ""): premature end of input'),
        (dict(expires_at="2030-01-01T00:00:00Z soon"), ValueError,
         'expires_at must be ISO-8601 (got "2030-01-01T00:00:00Z soon"): trailing input'),
        (dict(expires_at="tomorrow"), ValueError,
         'expires_at must be ISO-8601 (got "tomorrow"): input contains invalid characters'),
        (dict(expires_at="2030-13-01T00:00:00Z"), ValueError,
         'expires_at must be ISO-8601 (got "2030-13-01T00:00:00Z"): input is out of range'),
        (dict(expires_at="2031-02-29T00:00:00Z"), ValueError,
         'expires_at must be ISO-8601 (got "2031-02-29T00:00:00Z"): input is out of range'),
        (dict(expires_at="2030-01-01T00:00:00+24:00"), ValueError,
         'expires_at must be ISO-8601 (got "2030-01-01T00:00:00+24:00"): input is out of range'),
        (dict(expires_at='a"\\\n'), ValueError,
         'expires_at must be ISO-8601 (got "a\\"\\\\\\n"): input contains invalid characters'),
        (dict(tenant_id=""), ValueError, "invalid argument: tenant_id must be non-empty"),
        (dict(tenant_id="", grantee_key=""), ValueError, "invalid argument: tenant_id must be non-empty"),
        (dict(grantee_key=""), ValueError, "invalid argument: grantee_key must be non-empty"),
        (dict(scope=""), ValueError, "invalid argument: scope must be non-empty"),
        (dict(grantee_key=me), ValueError, "invalid argument: self-grant rejected (granter == grantee)"),
        (dict(tenant_id="t\0x"), ValueError, "audit_invalid_argument"),
        (dict(rationale="r\0"), ValueError, "audit_invalid_argument"),
        (dict(scope="s" * 3000), ValueError, "audit_invalid_argument"),
        (dict(tenant_id="t" * 513), ValueError, "audit_invalid_argument"),
        (dict(rationale=None), TypeError, None),
        (dict(expires_at=dt.datetime(2030, 1, 1)), TypeError, None),
        (dict(tenant_id=1), TypeError, None),
    ]
    for changes, exc, message in cases:
        with pytest.raises(exc) as info:
            call(**changes)
        if message is not None:
            assert str(info.value) == message, changes
    with pytest.raises(TypeError):
        engine.grant_trust("t", grantee, "technical", "s", None)
    with pytest.raises(TypeError):
        engine.revoke_trust_grant("t", grantee, "technical")
    with pytest.raises(ValueError, match=f"^{re.escape(UNKNOWN_PURPOSE)}$"):
        engine.revoke_trust_grant("t", grantee, "Technical", "s")
    # A blank scope and an empty rationale are accepted.
    assert json.loads(call(scope=" ", rationale=""))["chain_event_id"] == 1
    assert count(fresh_db, "audit_log") == 1
    engine.close()
    with pytest.raises(q.EngineClosed):
        call(purpose="nope")


def test_refused_grants_write_nothing(fresh_db, tmp_path):
    """Keys the grant table cannot name are refused by the append before its row: an unregistered
    grantee, and a local identity registered under a key id other than its Base64 key text."""
    engine, me = local_engine(fresh_db, tmp_path)
    with pytest.raises(RuntimeError, match="^audit_trust_grant$"):
        engine.grant_trust("t", b64(os.urandom(32)), "technical", "s", None, "r")
    assert count(fresh_db, "audit_log") == 0
    engine.close()
    q.reset_engine()
    other = tmp_path / "other"
    other.mkdir()
    engine, _ = local_engine(fresh_db, other, key_id="writer-" + uuid.uuid4().hex[:8])
    with pytest.raises(RuntimeError, match="^audit_trust_grant$"):
        engine.grant_trust("t", me, "technical", "s", None, "r")
    assert count(fresh_db, "audit_log") == 0 and count(fresh_db, "federation_trust_grants") == 0
    engine.close()


def test_without_local_key(fresh_db):
    assert q.Engine.grant_trust.__text_signature__ == \
        "($self, tenant_id, grantee_key, purpose, scope, expires_at, rationale)"
    assert q.Engine.revoke_trust_grant.__text_signature__ == "($self, tenant_id, grantee_key, purpose, scope)"
    assert q.Engine.backfill_v020_trust_rows.__text_signature__ == "($self, tenant_id)"
    engine = q.Engine(fresh_db.dsn, "k")
    try:
        for call in [lambda: engine.grant_trust("t", "g", "technical", "s", None, "r"),
                     lambda: engine.grant_trust("", "g", "technical", "s", None, "r"),
                     lambda: engine.revoke_trust_grant("t", "g", "service", "s"),
                     lambda: engine.backfill_v020_trust_rows("t"),
                     lambda: engine.backfill_v020_trust_rows("")]:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == NO_LOCAL
        # Argument checks come first.
        with pytest.raises(ValueError, match="^expires_at must be ISO-8601"):
            engine.grant_trust("t", "g", "technical", "s", "later", "r")
        with pytest.raises(ValueError, match=f"^{re.escape(UNKNOWN_PURPOSE)}$"):
            engine.revoke_trust_grant("t", "g", "x", "s")
        assert count(fresh_db, "audit_log") == 0
    finally:
        engine.close()


def test_hook_that_cannot_sign_a_head_writes_nothing(fresh_db, tmp_path):
    """Without its ML-DSA-65 key the local identity cannot sign a tree head: no receipt could cover
    the entry, so nothing is appended."""
    engine, _ = local_engine(fresh_db, tmp_path, pqc=False)
    try:
        grantee = peer_key(engine)
        for call in [lambda: engine.grant_trust("t9", grantee, "technical", "s", None, "r"),
                     lambda: engine.revoke_trust_grant("t9", grantee, "technical", "s")]:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "post-emit STH missing for tenant t9 — Merkle hook may be disabled"
        assert count(fresh_db, "audit_log") == 0 and count(fresh_db, "merkle_leaves") == 0
    finally:
        engine.close()


HEAD_REFUSED = {
    True: ("CREATE TRIGGER refuse BEFORE INSERT ON merkle_sth_log BEGIN SELECT RAISE(ABORT, 'head refused'); END;",
           "DROP TRIGGER refuse;"),
    False: ("CREATE FUNCTION quarnvorn.refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'head refused'; END$$; CREATE TRIGGER refuse BEFORE INSERT ON "
            "quarnvorn.merkle_sth_log FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse();",
            "DROP TRIGGER refuse ON quarnvorn.merkle_sth_log; DROP FUNCTION quarnvorn.refuse();"),
}


def test_a_grant_whose_head_is_refused_writes_neither_entry_nor_grant_nor_leaf(fresh_db, local):
    """The entry, its grant row, its leaf and its head are one transaction: a head the database
    refuses takes the rest with it, and the grant can be made again."""
    engine, _ = local
    grantee = peer_key(engine)
    refuse, cure = HEAD_REFUSED[fresh_db.sqlite]
    fresh_db.script(refuse)
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        engine.grant_trust("t", grantee, "technical", "s", None, "r")
    for table in ("audit_log", "federation_trust_grants", "merkle_leaves", "merkle_sth_log"):
        assert count(fresh_db, table) == 0, table
    fresh_db.script(cure)
    receipt = json.loads(engine.grant_trust("t", grantee, "technical", "s", None, "r"))
    assert receipt["chain_event_id"] == 1 and receipt["tree_size_at_emit"] == 1
    for table in ("audit_log", "federation_trust_grants", "merkle_leaves", "merkle_sth_log"):
        assert count(fresh_db, table) == 1, table


def test_tail_hash_of_wrong_length(fresh_db, local):
    engine, me = local
    fresh_db.script(
        f"INSERT INTO {fresh_db.table('audit_log')} (entry_id, sequence_number, tenant_id, actor_id, action_type, "
        "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
        f"dizoziz_row_hash) VALUES ('{uuid.uuid4()}', 1, 'bad', 'a', 'system_event', 'x', 'y', '{{}}', "
        f"{fresh_db.blob(bytes(32))}, {fresh_db.blob(bytes(31))}, '2026-01-01T00:00:00Z', 's', 'a', 'h');")
    with pytest.raises(RuntimeError, match="^audit_backend$"):
        engine.grant_trust("bad", peer_key(engine), "technical", "s", None, "r")
    assert count(fresh_db, "audit_log") == 1


# ---- revoke_trust_grant -------------------------------------------------------------------------------

def test_revocation_revokes_the_row(fresh_db, local):
    engine, me = local
    grantee, other = peer_key(engine), peer_key(engine)
    granted = json.loads(engine.grant_trust("t", grantee, "deferral", "s", None, "r"))
    before = dt.datetime.now(dt.timezone.utc)
    revoked = json.loads(engine.revoke_trust_grant("t", grantee, "deferral", "s"))
    assert (revoked["grant_id"], revoked["chain_event_id"]) == (granted["grant_id"], 2)
    entry = chain(fresh_db, "t")[1]
    assert entry["payload"]["rationale"] == "revocation"
    assert entry["action"] == "trust_granted"
    until = utc(entry["payload"]["expires_at"])
    assert before - dt.timedelta(seconds=1) <= until <= utc(entry["recorded_at"])
    row = json.loads(engine.get_trust_grant(granted["grant_id"]))
    # Judged against the entry's own time, on both backends.
    assert utc(row["revoked_at"]) == utc(entry["recorded_at"])
    assert row["revoked_by"] == me and utc(row["expires_at"]) == until
    assert json.loads(engine.lookup_trust_grant(grantee, "deferral", "s")) == []

    # Revoking again appends again and names the same row; a never-issued grant is revoked too.
    again = json.loads(engine.revoke_trust_grant("t", grantee, "deferral", "s"))
    assert (again["grant_id"], again["chain_event_id"]) == (granted["grant_id"], 3)
    fresh = json.loads(engine.revoke_trust_grant(tenant_id="t2", grantee_key=other, purpose="service", scope="*"))
    assert fresh["chain_event_id"] == 1 and fresh["tenant_id"] == "t2"
    row = json.loads(engine.get_trust_grant(fresh["grant_id"]))
    assert "revoked_at" in row and row["tenant_id"] == "t2"
    # A revocation under another tenant moves the row to that tenant.
    moved = json.loads(engine.revoke_trust_grant("t3", grantee, "deferral", "s"))
    assert moved["grant_id"] == granted["grant_id"]
    assert json.loads(engine.get_trust_grant(granted["grant_id"]))["tenant_id"] == "t3"
    # A grant re-issued after the revocation is live again.
    engine.grant_trust("t", grantee, "deferral", "s", None, "back")
    assert [g["grant_id"] for g in json.loads(engine.lookup_trust_grant(grantee, "deferral", "s"))] == \
        [granted["grant_id"]]
    for tenant in ("t", "t2", "t3"):
        assert len(verify_chain(fresh_db, tenant)[0]) == len(chain(fresh_db, tenant))
    for receipt in (granted, revoked, again):
        assert_head_covers(receipt, verify_chain(fresh_db, "t"))


# ---- racing emissions --------------------------------------------------------------------------------

def test_racing_emissions_for_one_tenant(fresh_db, local):
    engine, _ = local
    grantees = [peer_key(engine) for _ in range(4)]
    receipts, refusals = [], []
    lock = threading.Lock()
    for round_ in range(3):
        start = threading.Barrier(8)

        def emit(i, round_=round_):
            start.wait()
            try:
                text = engine.grant_trust("race", grantees[i % 4], "contribution", f"s{round_}.{i}", None, "r")
                with lock:
                    receipts.append(json.loads(text))
            except ValueError as e:
                with lock:
                    refusals.append(str(e))

        threads = [threading.Thread(target=emit, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert receipts
    # A moved tail is re-read and the entry signed again inside the call: only a conflict that
    # outlasts the retries is refused, and never as a broken chain.
    assert set(refusals) <= {"audit_conflict"}
    assert len(receipts) + len(refusals) == 24
    log = verify_chain(fresh_db, "race")
    assert len(log[0]) == len(receipts)
    assert sorted(r["chain_event_id"] for r in receipts) == list(range(1, len(receipts) + 1))
    for r in receipts:
        assert_head_covers(r, log)
        row = json.loads(engine.get_trust_grant(r["grant_id"]))
        assert row["chain_event_id"] == r["chain_event_id"]


_REISSUE = r"""
import json, sys
import quarn_dizoziz as q
dsn, tenant, grantee, kwargs, rounds = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
engine = q.Engine(dsn, "k", **kwargs)
out = []
for _ in range(rounds):
    try:
        out.append(["ok", json.loads(engine.grant_trust(tenant, grantee, "service", "*", None, "again"))])
    except Exception as exc:
        out.append([type(exc).__name__, str(exc)])
engine.close()
print(json.dumps(out))
"""


def test_two_processes_reissuing_one_grant(fresh_db, tmp_path):
    engine, _ = local_engine(fresh_db, tmp_path)
    try:
        grantee = peer_key(engine)
        key_id = engine.local_public_key_b64()
        kwargs = dict(local_key_id=key_id, local_key_path=str(tmp_path / "ed.seed"), local_pqc_key_id=key_id + "-pq",
                      local_pqc_key_path=str(tmp_path / "pq.seed"))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(q.__file__),
                                                          os.environ.get("PYTHONPATH", "")]))
        procs = [subprocess.Popen([sys.executable, "-c", _REISSUE, fresh_db.dsn, "again", grantee, json.dumps(kwargs),
                                   "25"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                 for _ in range(2)]
        answers = []
        for p in procs:
            out, err = p.communicate(timeout=300)
            assert p.returncode == 0, err
            answers += json.loads(out)
        # Each call either committed and answered its receipt, or committed nothing and was
        # refused as a conflict; never a failure reported after the entry was written.
        refusals = [a for a in answers if a[0] != "ok"]
        assert all(a == ["ValueError", "audit_conflict"] for a in refusals), refusals
        receipts = [a[1] for a in answers if a[0] == "ok"]
        log = verify_chain(fresh_db, "again")
        assert len(log[0]) == len(receipts) == len(chain(fresh_db, "again"))
        assert sorted(r["chain_event_id"] for r in receipts) == list(range(1, len(receipts) + 1))
        # One grant row, named by every receipt, pointing at the last entry.
        assert len({r["grant_id"] for r in receipts}) == 1
        row = json.loads(engine.get_trust_grant(receipts[0]["grant_id"]))
        assert row["chain_event_id"] == len(receipts)
        for r in receipts:
            assert_head_covers(r, log)
    finally:
        engine.close()


def test_a_conflict_that_outlasts_the_retries_writes_nothing(fresh_db, local):
    engine, _ = local
    grantee = peer_key(engine)
    table = fresh_db.table("audit_log")
    # Every insert into the chain meets a uniqueness failure, as an append that always loses its
    # position would.
    if fresh_db.sqlite:
        fresh_db.script(f"CREATE TRIGGER always_taken BEFORE INSERT ON {table} "
                        "BEGIN SELECT RAISE(ABORT, 'taken'); END;")
    else:
        fresh_db.script("CREATE FUNCTION quarnvorn.always_taken() RETURNS trigger LANGUAGE plpgsql AS "
                        "$body$ BEGIN RAISE unique_violation USING MESSAGE = 'taken'; END $body$;\n"
                        f"CREATE TRIGGER always_taken BEFORE INSERT ON {table} FOR EACH ROW "
                        "EXECUTE FUNCTION quarnvorn.always_taken();")
    with pytest.raises(ValueError, match="^audit_conflict$"):
        engine.grant_trust("taken", grantee, "technical", "*", None, "r")
    for name in ("audit_log", "merkle_leaves", "federation_trust_grants"):
        assert count(fresh_db, name) == 0


# ---- backfill_v020_trust_rows -------------------------------------------------------------------------

def key_trust(engine, key, by, relationship="direct", trust_type="partnered", domains=None, expires_at=None):
    body = {"key": key, "trust_type": trust_type, "trust_relationship": relationship, "trusted_by": by}
    if domains is not None:
        body["trust_domains"] = domains
    if expires_at:
        body["expires_at"] = expires_at
    engine.federation_grant_trust(json.dumps(body))


def report(text):
    assert list(json.loads(text)) == ["already_present", "events_emitted", "rows_scanned"]
    assert " " not in text
    return tuple(json.loads(text).values())


def grants_of(engine, grantee, me):
    rows = json.loads(engine.list_trust_grants(json.dumps(
        {"grantee_key": grantee, "granter_key": me, "include_revoked": True, "include_expired": True})))
    return sorted((r["purpose"], r["scope"], r.get("expires_at"), "revoked_at" in r) for r in rows)


def test_backfill_direct_and_registry_rows(fresh_db, local):
    engine, me = local
    assert engine.backfill_v020_trust_rows("t") == '{"already_present":0,"events_emitted":0,"rows_scanned":0}'
    direct, registry, twice, empty, stranger = (peer_key(engine) for _ in range(5))
    other = peer_key(engine)
    key_trust(engine, direct, me, expires_at="2999-01-01T00:00:00Z")
    key_trust(engine, registry, me, "registry", "temporary", ["a", "b"])
    key_trust(engine, twice, me, "registry", "anonymous", ["a", "a"])
    key_trust(engine, stranger, other)  # another granter's row is not scanned

    assert report(engine.backfill_v020_trust_rows("t")) == (1, 4, 3)
    entries = chain(fresh_db, "t")
    assert [(e["subject"], e["payload"]["scope"], e["payload"]["rationale"], e["payload"]["purpose"])
            for e in entries] == [
        (direct, "*", "v020-backfill: partnered+direct", "deferral"),
        (registry, "a", "v020-backfill: temporary+registry", "deferral"),
        (registry, "b", "v020-backfill: temporary+registry", "deferral"),
        (twice, "a", "v020-backfill: anonymous+registry", "deferral"),
    ]
    assert entries[0]["payload"]["expires_at"] == "2999-01-01T00:00:00Z"
    assert "expires_at" not in entries[1]["payload"]
    assert grants_of(engine, direct, me) == [("deferral", "*", "2999-01-01T00:00:00Z", False)]
    verify_chain(fresh_db, "t")

    # A rerun, under any tenant, finds every pair present and appends nothing.
    assert report(engine.backfill_v020_trust_rows(tenant_id="t-other")) == (5, 0, 3)
    assert count(fresh_db, "audit_log") == 4


def test_backfill_presence_rules(fresh_db, local):
    engine, me = local
    starred, domained, revoked, expired, foreign = (peer_key(engine) for _ in range(5))
    # A live "*" grant of the local identity makes a direct row present, not a registry domain.
    engine.grant_trust("t", starred, "deferral", "*", None, "earlier")
    engine.grant_trust("t", domained, "deferral", "*", None, "earlier")
    key_trust(engine, starred, me)
    key_trust(engine, domained, me, "registry", domains=["a"])
    # A revoked grant is not reinstated, an expired one not renewed.
    engine.grant_trust("t", revoked, "deferral", "*", None, "earlier")
    engine.revoke_trust_grant("t", revoked, "deferral", "*")
    key_trust(engine, revoked, me)
    key_trust(engine, expired, me, expires_at="2001-01-01T00:00:00Z")
    # Another granter's live grant for the pair does not count.
    fresh_db.script(
        f"INSERT INTO {fresh_db.table('federation_trust_grants')} (grant_id, grantee_key, granter_key, purpose, "
        "scope, granted_at, chain_event_id, chain_event_hash, tenant_id) VALUES "
        f"('{uuid.uuid4()}', '{foreign}', 'someone-else', 'deferral', '*', '2026-01-01T00:00:00.000000Z', 1, "
        f"{fresh_db.blob(bytes(32))}, 'x');")
    key_trust(engine, foreign, me)

    before = len(chain(fresh_db, "t"))
    assert report(engine.backfill_v020_trust_rows("t")) == (2, 3, 5)
    emitted = [(e["subject"], e["payload"]["scope"]) for e in chain(fresh_db, "t")[before:]]
    assert emitted == [(domained, "a"), (expired, "*"), (foreign, "*")]
    assert [g[3] for g in grants_of(engine, revoked, me)] == [True]
    assert [g[:3] for g in grants_of(engine, expired, me)] == [("deferral", "*", "2001-01-01T00:00:00Z")]
    assert report(engine.backfill_v020_trust_rows("t")) == (5, 0, 5)


def test_backfill_order_and_failures(fresh_db, local):
    engine, me = local
    early, late = peer_key(engine), peer_key(engine)
    key_trust(engine, late, me)
    key_trust(engine, early, me)
    # Stored times in two forms: text order and time order differ; grants follow the instants.
    keys = fresh_db.table("federation_keys")
    zone = "" if fresh_db.sqlite else "+00"
    fresh_db.script(f"UPDATE {keys} SET trusted_at = '2026-01-01 00:00:02{zone}' WHERE key_id = '{late}';"
                    f"UPDATE {keys} SET trusted_at = '2026-01-01T00:00:01+00:00' WHERE key_id = '{early}';")
    assert report(engine.backfill_v020_trust_rows("t")) == (0, 2, 2)
    assert [e["subject"] for e in chain(fresh_db, "t")] == [early, late]

    with pytest.raises(ValueError) as info:
        engine.backfill_v020_trust_rows("")
    assert str(info.value) == "invalid argument: tenant_id must be non-empty"
    with pytest.raises(ValueError, match="^audit_invalid_argument$"):
        engine.backfill_v020_trust_rows("t\0")
    with pytest.raises(TypeError):
        engine.backfill_v020_trust_rows(None)

    # An empty domain stops the run after the grants before it; every rerun stops at it again.
    blank = peer_key(engine)
    key_trust(engine, blank, me, "registry", domains=["z", ""])
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            engine.backfill_v020_trust_rows("t")
        assert str(info.value) == "invalid argument: scope must be non-empty"
    assert [e["payload"]["scope"] for e in chain(fresh_db, "t")] == ["*", "*", "z"]

    if fresh_db.sqlite:
        for stored in ["word", "null", "[1]"]:
            fresh_db.script(f"UPDATE {keys} SET trust_domains = '{stored}' WHERE key_id = '{blank}';")
            with pytest.raises(RuntimeError, match="^audit_backend$"):
                engine.backfill_v020_trust_rows("t")
        assert len(chain(fresh_db, "t")) == 3

"""The Merkle log's Engine methods on both backends: current_sth, trust_grant_consistency_proof,
trust_grant_inclusion_proof and audit_chain_proof. Every returned proof is checked here with hashlib
by the RFC 9162 verification algorithms against the head returned with it."""
import hashlib
import json
import uuid

import pytest

import quarn_dizoziz as q


# ---- RFC 6962 / 9162 reference -------------------------------------------------------------------

def leaf_hash(data: bytes) -> bytes:
    return hashlib.sha256(b"\x00" + data).digest()


def node(left: bytes, right: bytes) -> bytes:
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(hashes):
    if not hashes:
        return bytes(32)
    if len(hashes) == 1:
        return hashes[0]
    k = split(len(hashes))
    return node(mth(hashes[:k]), mth(hashes[k:]))


def verify_inclusion(index, size, leaf, steps, root):
    """RFC 9162 section 2.1.3.2, also checking each step's side flag."""
    assert index < size
    fn, sn, r = index, size - 1, leaf
    for on_right, p in steps:
        p = bytes(p)
        assert sn != 0
        if fn & 1 or fn == sn:
            assert on_right is False
            r = node(p, r)
            while not fn & 1 and fn != 0:
                fn >>= 1
                sn >>= 1
        else:
            assert on_right is True
            r = node(r, p)
        fn >>= 1
        sn >>= 1
    assert sn == 0 and r == root


def verify_consistency(first, second, first_hash, second_hash, path):
    """RFC 9162 section 2.1.4.2."""
    path = [bytes(p) for p in path]
    if first == second:
        assert path == [] and first_hash == second_hash
        return
    if first & (first - 1) == 0:
        path = [first_hash] + path
    fn, sn = first - 1, second - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = path[0]
    for c in path[1:]:
        assert sn != 0
        if fn & 1 or fn == sn:
            fr = node(c, fr)
            sr = node(c, sr)
            while not fn & 1 and fn != 0:
                fn >>= 1
                sn >>= 1
        else:
            sr = node(sr, c)
        fn >>= 1
        sn >>= 1
    assert fr == first_hash and sr == second_hash and sn == 0


# ---- seeding behind the engine's back ------------------------------------------------------------

def canonical(i):
    return b'{"leaf":%d}' % i


def seed_leaves(db, tenant, start, end):
    rows = []
    for i in range(start, end):
        c = canonical(i)
        rows.append(f"('{tenant}', {i}, {i + 1}, {db.blob(leaf_hash(c))}, {db.blob(c)}, {db.blob(b'{}')})")
    db.script(f"INSERT INTO {db.table('merkle_leaves')} (tenant_id, leaf_index, chain_event_id, leaf_hash, "
              f"canonical_bytes, leaf_serialized) VALUES {', '.join(rows)};")
    return [leaf_hash(canonical(i)) for i in range(end)]


SIGNATURE = json.dumps({"crypto_kind": [81, 82, 78, 49],
                        "classical": {"algorithm": "Ed25519", "signature": [7] * 64, "public_key": [9] * 32},
                        "pqc": {"algorithm": "MlDsa65", "signature": [], "public_key": []},
                        "mode": "ClassicalOnly"}, separators=(",", ":")).encode()


def seed_sth(db, tenant, size, root, signed_at="2026-01-01T00:00:00.250000Z"):
    at = f"'{signed_at}'" if db.sqlite else f"'{signed_at}'::timestamptz"
    db.script(f"INSERT INTO {db.table('merkle_sth_log')} (tenant_id, tree_size, root_hash, signed_at, "
              f"signer_key_id, signature_blob) VALUES ('{tenant}', {size}, {db.blob(root)}, {at}, '09', "
              f"{db.blob(SIGNATURE)});")


def seed_grant(db, grant_id, tenant, chain_event_id, revoked=False):
    gid = f"'{grant_id}'" if db.sqlite else f"'{grant_id}'::uuid"
    revoked_at = ("'2026-01-02T00:00:00.000000Z'" if db.sqlite else "NOW()") if revoked else "NULL"
    revoked_by = "'granter'" if revoked else "NULL"
    db.script(f"INSERT INTO {db.table('federation_trust_grants')} (grant_id, grantee_key, granter_key, purpose, "
              f"scope, granted_at, expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
              f"VALUES ({gid}, 'grantee-{grant_id}', 'granter', 'technical', '*', "
              f"{'CURRENT_TIMESTAMP' if db.sqlite else 'NOW()'}, NULL, {revoked_at}, {revoked_by}, {chain_event_id}, "
              f"{db.blob(bytes(32))}, '{tenant}');")


def seed_audit(db, tenant, seq, subject_id, recorded_at, entry_hash, prev_hash):
    eid = str(uuid.uuid4())
    at = f"'{recorded_at}'" if db.sqlite else f"'{recorded_at}'::timestamptz"
    payload = "'{}'" if db.sqlite else "'{}'::jsonb"
    db.script(f"INSERT INTO {db.table('audit_log')} (entry_id, sequence_number, tenant_id, actor_id, action_type, "
              f"subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
              f"dizoziz_row_hash) VALUES ('{eid}', {seq}, '{tenant}', 'actor', 'system_event', 'trace', "
              f"'{subject_id}', {payload}, {db.blob(prev_hash)}, {db.blob(entry_hash)}, {at}, 'sig', 'k', 'h');")


def closed_engine(dsn):
    e = q.Engine(dsn, "k")
    e.close()
    return e


# ---- current_sth -----------------------------------------------------------------------------------

def test_current_sth(engine, fresh_db):
    with pytest.raises(ValueError, match="^audit_invalid_argument$"):
        engine.current_sth("")
    with pytest.raises(ValueError, match="^audit_invalid_argument$"):
        engine.current_sth("t\x00x")
    assert engine.current_sth("t") is None
    assert engine.current_sth(" ") is None
    hashes = seed_leaves(fresh_db, "t", 0, 3)
    for size in (1, 3, 2):
        seed_sth(fresh_db, "t", size, mth(hashes[:size]))
    text = engine.current_sth("t")
    assert text == engine.current_sth(tenant_id="t")
    assert not any(c.isspace() for c in text)
    head = json.loads(text)
    assert list(head) == ["log_id", "tree_size", "root_hash", "timestamp", "signature", "witness_signatures"]
    assert list(head["signature"]) == ["crypto_kind", "classical", "pqc", "mode"]
    assert head["log_id"] == "tenant:t" and head["tree_size"] == 3
    assert bytes(head["root_hash"]) == mth(hashes)
    assert head["timestamp"] == "2026-01-01T00:00:00.250Z"
    assert head["witness_signatures"] == []
    for bad in (5, None):
        with pytest.raises(TypeError):
            engine.current_sth(bad)
    closed = closed_engine(fresh_db.dsn)
    with pytest.raises(TypeError):
        closed.current_sth(5)
    with pytest.raises(q.EngineClosed):
        closed.current_sth("")


# ---- consistency proofs ----------------------------------------------------------------------------

def test_consistency_proofs_verify_and_ranges_are_refused(engine, fresh_db):
    hashes = seed_leaves(fresh_db, "t", 0, 11)
    for m in range(1, 12):
        for n in range(m, 12):
            text = engine.trust_grant_consistency_proof("t", m, n)
            proof = json.loads(text)
            assert list(proof) == ["old_tree_size", "new_tree_size", "proof_hashes"]
            assert (proof["old_tree_size"], proof["new_tree_size"]) == (m, n)
            verify_consistency(m, n, mth(hashes[:m]), mth(hashes[:n]), proof["proof_hashes"])
    assert engine.trust_grant_consistency_proof("t", 1, 2) == json.dumps(
        {"old_tree_size": 1, "new_tree_size": 2, "proof_hashes": [list(hashes[1])]}, separators=(",", ":"))
    # Later leaves do not change the answer for the same pair.
    before = engine.trust_grant_consistency_proof(tenant_id="t", old_size=3, new_size=7)
    seed_leaves_more = seed_leaves(fresh_db, "t", 11, 13)
    assert len(seed_leaves_more) == 13
    assert engine.trust_grant_consistency_proof("t", 3, 7) == before
    for old, new in [(0, 0), (0, 5), (5, 4), (1, 14), (1, 1 << 63)]:
        with pytest.raises(RuntimeError, match="^audit_merkle$"):
            engine.trust_grant_consistency_proof("t", old, new)
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        engine.trust_grant_consistency_proof("never used", 1, 1)
    for tenant in ("", "t\x00"):
        with pytest.raises(ValueError, match="^audit_invalid_argument$"):
            engine.trust_grant_consistency_proof(tenant, 0, 0)
    closed = closed_engine(fresh_db.dsn)
    with pytest.raises(OverflowError):
        closed.trust_grant_consistency_proof("t", -1, 1)
    with pytest.raises(OverflowError):
        closed.trust_grant_consistency_proof("t", 1, 1 << 64)
    with pytest.raises(q.EngineClosed):
        closed.trust_grant_consistency_proof("t", 1, 1)


def test_corrupted_rows_fail_with_audit_merkle(engine, fresh_db):
    seed_leaves(fresh_db, "t", 0, 4)
    if fresh_db.sqlite:
        fresh_db.script("PRAGMA ignore_check_constraints = ON; "
                        "UPDATE merkle_leaves SET leaf_hash = zeroblob(31) WHERE leaf_index = 2;")
    else:
        fresh_db.script("ALTER TABLE quarnvorn.merkle_leaves DROP CONSTRAINT merkle_leaves_leaf_hash_check; "
                        "ALTER TABLE quarnvorn.merkle_sth_log DROP CONSTRAINT merkle_sth_log_root_hash_check; "
                        "UPDATE quarnvorn.merkle_leaves SET leaf_hash = substring(leaf_hash from 2) "
                        "WHERE leaf_index = 2;")
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        engine.trust_grant_consistency_proof("t", 1, 4)
    seed_sth(fresh_db, "u", 1, bytes(32))
    fresh_db.script(("PRAGMA ignore_check_constraints = ON; " if fresh_db.sqlite else "") +
                    f"UPDATE {fresh_db.table('merkle_sth_log')} SET root_hash = {fresh_db.blob(bytes(33))};")
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        engine.current_sth("u")


# ---- inclusion proofs ------------------------------------------------------------------------------

def check_bundle(text, grant_index):
    assert not any(c.isspace() for c in text)
    bundle = json.loads(text)
    assert list(bundle) == ["leaf_canonical_bytes", "merkle_proof", "sth"]
    sth, proof = bundle["sth"], bundle["merkle_proof"]
    assert list(sth) == ["log_id", "root_hash", "signature", "timestamp", "tree_size", "witness_signatures"]
    assert list(sth["signature"]) == ["classical", "crypto_kind", "mode", "pqc"]
    assert list(proof) == ["entry_index", "leaf_hash", "root", "siblings"]
    import base64

    leaf = base64.b64decode(bundle["leaf_canonical_bytes"])
    assert leaf == canonical(grant_index)
    assert bytes(proof["leaf_hash"]) == leaf_hash(leaf)
    assert proof["entry_index"] == grant_index
    assert bytes(proof["root"]) == bytes(sth["root_hash"])
    verify_inclusion(grant_index, sth["tree_size"], leaf_hash(leaf), proof["siblings"], bytes(sth["root_hash"]))
    return bundle


def test_inclusion_proof_bundles_verify_against_their_head(engine, fresh_db):
    hashes = seed_leaves(fresh_db, "t", 0, 9)
    seed_sth(fresh_db, "t", 9, mth(hashes))
    grants = {}
    for index in range(9):
        gid = str(uuid.uuid4())
        seed_grant(fresh_db, gid, "t", index + 1, revoked=index == 4)
        grants[index] = gid
    for index, gid in grants.items():
        check_bundle(engine.trust_grant_inclusion_proof(gid), index)
    # Every accepted form of the id gives the same text.
    gid = grants[6]
    forms = [gid, gid.upper(), gid.replace("-", ""), "{" + gid + "}", "urn:uuid:" + gid]
    assert len({engine.trust_grant_inclusion_proof(f) for f in forms}) == 1
    assert engine.trust_grant_inclusion_proof(grant_id=gid) == engine.trust_grant_inclusion_proof(gid)
    # Appends after the head: the proof stays at the head's size and still verifies against it.
    seed_leaves(fresh_db, "t", 9, 14)
    bundle = check_bundle(engine.trust_grant_inclusion_proof(gid), 6)
    assert bundle["sth"]["tree_size"] == 9
    # A leaf the head does not cover.
    late = str(uuid.uuid4())
    seed_grant(fresh_db, late, "t", 12)
    with pytest.raises(KeyError) as info:
        engine.trust_grant_inclusion_proof(late)
    assert info.value.args == ("STH for tenant t",)


def test_inclusion_proof_failures(engine, fresh_db):
    with pytest.raises(ValueError, match="^grant_id must be UUID: "):
        engine.trust_grant_inclusion_proof("")
    with pytest.raises(ValueError, match="^grant_id must be UUID: "):
        engine.trust_grant_inclusion_proof("word")
    missing = str(uuid.uuid4())
    # KeyError carries the bare text of what is missing.
    with pytest.raises(KeyError) as info:
        engine.trust_grant_inclusion_proof(missing.upper())
    assert info.value.args == ("grant " + missing,)
    hashes = seed_leaves(fresh_db, "t", 0, 2)
    no_head = str(uuid.uuid4())
    seed_grant(fresh_db, no_head, "t", 1)
    with pytest.raises(KeyError) as info:
        engine.trust_grant_inclusion_proof(no_head)
    assert info.value.args == ("STH for tenant t",)
    seed_sth(fresh_db, "t", 2, mth(hashes))
    no_leaf = str(uuid.uuid4())
    seed_grant(fresh_db, no_leaf, "t", 99)
    with pytest.raises(ValueError, match="^audit_not_found$"):
        engine.trust_grant_inclusion_proof(no_leaf)
    # A single-leaf tenant: no siblings, the root is the leaf hash.
    one = seed_leaves(fresh_db, "solo", 0, 1)
    seed_sth(fresh_db, "solo", 1, one[0])
    gid = str(uuid.uuid4())
    seed_grant(fresh_db, gid, "solo", 1)
    bundle = check_bundle(engine.trust_grant_inclusion_proof(gid), 0)
    assert bundle["merkle_proof"]["siblings"] == []
    closed = closed_engine(fresh_db.dsn)
    with pytest.raises(TypeError):
        closed.trust_grant_inclusion_proof(5)
    for g in (gid, "malformed"):
        with pytest.raises(q.EngineClosed):
            closed.trust_grant_inclusion_proof(g)


# ---- audit chain proof -----------------------------------------------------------------------------

def test_audit_chain_proof(engine, fresh_db):
    h = [hashlib.sha256(b"%d" % i).digest() for i in range(10)]
    for seq in (1, 2, 3, 4, 6, 9):
        at = "2026-01-02 03:04:05" if seq == 2 and fresh_db.sqlite else "2026-01-02T05:04:05.250+02:00"
        seed_audit(fresh_db, "A", seq, "tr-x" if seq in (4, 9) else f"other-{seq}", at, h[seq], h[seq - 1])
    seed_audit(fresh_db, "B", 1, "tr-b", "2026-01-02T03:04:05Z", h[1], bytes(32))
    seed_audit(fresh_db, "C", 1, "tr-b", "2026-01-02T03:04:05Z", h[1], bytes(32))

    empty = engine.audit_chain_proof("nothing")
    assert empty == '{"trace_id":"nothing","entries":[]}'
    assert json.loads(engine.audit_chain_proof(""))["entries"] == []

    proof = json.loads(engine.audit_chain_proof("tr-x"))
    assert list(proof) == ["trace_id", "entries"]  # tenant A has no head yet
    assert [e["sequence_number"] for e in proof["entries"]] == [1, 2, 3, 4]
    first, second = proof["entries"][0], proof["entries"][1]
    assert list(first) == ["sequence_number", "tenant_id", "action_type", "timestamp", "row_hash"]
    assert "prev_hash" in second and second["prev_hash"] == h[1].hex()
    assert first["row_hash"] == h[1].hex() and len(first["row_hash"]) == 64
    assert first["timestamp"] == "2026-01-02T03:04:05.250Z"
    if fresh_db.sqlite:
        assert second["timestamp"] == "2026-01-02T03:04:05Z"

    # A head for tenant A rides along as nested text.
    seed_leaves(fresh_db, "A", 0, 1)
    seed_sth(fresh_db, "A", 1, leaf_hash(canonical(0)))
    with_head = json.loads(engine.audit_chain_proof(trace_id="tr-x"))
    assert list(with_head) == ["trace_id", "entries", "head_signature"]
    assert with_head["head_signature"] == engine.current_sth("A")

    # Two tenants at the same sequence number: the bytewise-smaller tenant id.
    tied = json.loads(engine.audit_chain_proof("tr-b"))
    assert [e["tenant_id"] for e in tied["entries"]] == ["B"]

    with pytest.raises(ValueError):
        engine.audit_chain_proof("tr\x00x")
    closed = closed_engine(fresh_db.dsn)
    for bad in (5, None):
        with pytest.raises(TypeError):
            closed.audit_chain_proof(bad)


def test_audit_chain_proof_refuses_an_unreadable_sqlite_time(engine, fresh_db):
    if not fresh_db.sqlite:
        pytest.skip("PostgreSQL keeps recorded_at as timestamptz")
    seed_audit(fresh_db, "A", 1, "tr", "2026-01-02T03:04:05", bytes(32), bytes(32))
    with pytest.raises(RuntimeError, match="^audit_chain_proof: recorded_at parse: premature end of input$"):
        engine.audit_chain_proof("tr")

"""audit_record_entry on both backends: the stored row, its Merkle leaf and signed tree head, every
refusal of the entry checks and the chain rules with its text, the trust-grant projection and its
refusals (nothing stored), a hook without a post-quantum key, an entry left without its leaf, a
process killed while appending, and racing appends of one tenant."""
import datetime as dt
import hashlib
import json
import os
import secrets
import signal
import subprocess
import sys
import threading
import uuid

import pytest

import quarn_dizoziz as q
from audit_append_support import (ZERO, Actor, Chain, b64, build_entry, entry_json, grant_payload, instant, now_utc,
                                  query, register_key, revoke_key, seed_file)


@pytest.fixture
def seeds(tmp_path):
    return seed_file(str(tmp_path), "ed", 1), seed_file(str(tmp_path), "pq", 2)


def make_engine(db, seeds, identity="full"):
    if identity == "none":
        return q.Engine(db.dsn, "k")
    if identity == "ed":
        return q.Engine(db.dsn, "k", local_key_id="node", local_key_path=seeds[0])
    return q.Engine(db.dsn, "k", local_key_id="node", local_key_path=seeds[0], local_pqc_key_id="node-pq",
                    local_pqc_key_path=seeds[1])


def audit_rows(db, tenant=None):
    where = "" if tenant is None else f" WHERE tenant_id = '{tenant}'"
    cols = "entry_id, sequence_number, tenant_id, payload, signing_key_id, signature, dizoziz_row_hash, " \
           "signature_verified, recorded_at"
    if not db.sqlite:
        cols += ", payload_text"
    return query(db, f"SELECT {cols} FROM {db.table('audit_log')}{where} ORDER BY tenant_id, sequence_number")


def leaf_count(db, tenant):
    return query(db, f"SELECT COUNT(*) AS n FROM {db.table('merkle_leaves')} WHERE tenant_id = '{tenant}'")[0]["n"]


def grant_rows(db):
    return query(db, f"SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, "
                     f"revoked_by, chain_event_id, tenant_id FROM {db.table('federation_trust_grants')} "
                     "ORDER BY scope")


# ---- the stored row, leaf and head ----------------------------------------------------------------

@pytest.mark.parametrize("identity", ["full", "none"])
def test_append_stores_the_row_its_leaf_and_a_head_covering_it(fresh_db, seeds, identity):
    e = make_engine(fresh_db, seeds, identity)
    chain = Chain(Actor())
    payload = '{"a":[1,2],"bb":{"z":"\\u00e9"},"n":1.50}'
    for seq in range(1, 4):
        chain.append(e, payload=payload, recorded_at=now_utc().replace(microsecond=123456))
        head = e.current_sth("t")
        if identity == "none":
            assert head is None
        else:
            head = json.loads(head)
            assert head["log_id"] == "tenant:t"
            assert head["tree_size"] == seq
    rows = audit_rows(fresh_db, "t")
    assert [r["sequence_number"] for r in rows] == [1, 2, 3]
    for r in rows:
        assert r["signing_key_id"] == chain.actor.id
        assert r["dizoziz_row_hash"] == r["signature"]
        assert r["signature_verified"] in (1, True)
        assert instant(r["recorded_at"]).microsecond == 123456
        stored_payload = r["payload"] if fresh_db.sqlite else r["payload_text"]
        assert stored_payload == '{"a":[1,2],"bb":{"z":"\u00e9"},"n":1.50}'
    if fresh_db.sqlite:
        assert rows[0]["recorded_at"].endswith(".123456Z")
    assert leaf_count(fresh_db, "t") == (0 if identity == "none" else 3)


def test_the_head_row_holds_the_signature_json_as_written_and_uncompressed_on_postgres(fresh_db, seeds):
    e = make_engine(fresh_db, seeds)
    chain = Chain(Actor())
    for _ in range(2):
        chain.append(e)
    head = json.loads(e.current_sth("t"))
    rows = query(fresh_db, f"SELECT tree_size, signature_blob FROM {fresh_db.table('merkle_sth_log')} "
                           "WHERE tenant_id = 't' ORDER BY tree_size")
    assert [r["tree_size"] for r in rows] == [1, 2]
    stored = bytes.fromhex(rows[-1]["signature_blob"])
    # The blob is the compact JSON of the head's signature, members in their written order.
    assert stored == json.dumps(head["signature"], separators=(",", ":")).encode()
    assert len(stored) > 15000
    if not fresh_db.sqlite:
        # The large JSON text is kept out of line as it is: no compression pass on every head insert.
        storage = query(fresh_db, "SELECT a.attstorage AS s FROM pg_attribute a WHERE a.attrelid = "
                                  "'quarnvorn.merkle_sth_log'::regclass AND a.attname = 'signature_blob'")
        assert storage == [{"s": "e"}]
        kept = query(fresh_db, "SELECT pg_column_compression(signature_blob) AS c FROM quarnvorn.merkle_sth_log "
                               "WHERE tenant_id = 't'")
        assert kept == [{"c": None}, {"c": None}]


def test_a_blank_tenant_forms_its_own_chain_and_the_call_returns_none(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "none")
    text, _ = build_entry(Actor(), tenant=" ")
    assert e.audit_record_entry(entry_json=text) is None
    assert [r["tenant_id"] for r in audit_rows(fresh_db)] == [" "]


# ---- refusals before any database work ------------------------------------------------------------

def _members(actor, **over):
    m = {"entry_id": str(uuid.uuid4()), "sequence_number": 1, "tenant_id": "t", "actor_id": actor.id,
         "action_type": "system_event", "subject_kind": "trace", "subject_id": "s", "prev_hash": b64(ZERO),
         "entry_hash": b64(bytes(32)), "recorded_at": "2026-01-01T00:00:00Z", "signature": "c2ln"}
    m.update(over)
    return m


def test_entry_checks_refuse_with_their_texts_and_store_nothing(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "full")
    a = Actor()
    good = str(uuid.uuid4())
    raw = [
        # (members, payload text, message)
        (dict(sequence_number=0, tenant_id=""), "{}", "invalid argument: sequence_number must be >= 1"),
        (dict(tenant_id=""), "{}", "invalid argument: tenant_id must be non-empty"),
        (dict(prev_hash=b64(bytes(31))), "{}", "invalid argument: prev_hash must be 32 bytes, got 31"),
        (dict(prev_hash=b64(bytes(31)), entry_hash=b64(bytes(3))), "{}",
         "invalid argument: prev_hash must be 32 bytes, got 31"),
        (dict(entry_hash=b64(bytes(33))), "{}", "invalid argument: entry_hash must be 32 bytes, got 33"),
        (dict(subject_id="a\u0000b"), "{}", "invalid argument: subject_id must not contain U+0000"),
        (dict(tenant_id="t\u0000"), "{}", "invalid argument: tenant_id must not contain U+0000"),
        ({}, '{"k":"a\\u0000"}', "invalid argument: payload must not contain U+0000"),
        ({}, '{"k\\u0000":1}', "invalid argument: payload must not contain U+0000"),
        ({}, '[["\\u0000"]]', "invalid argument: payload must not contain U+0000"),
    ]
    bad_id = "invalid argument: entry_id must be a lower-case hyphenated UUID (8-4-4-4-12 hex digits)"
    for form in [good.upper(), good.replace("-", ""), "{" + good + "}", "urn:uuid:" + good, "", "not-a-uuid",
                 good[:-1] + "g", good[:8] + "+" + good[9:]]:
        raw.append((dict(entry_id=form), "{}", bad_id))
    raw += [
        (dict(recorded_at="2026-01-01T00:00:00.0000001Z"), "{}",
         "invalid argument: recorded_at must not have digits below the microsecond"),
        (dict(recorded_at="2026-01-01T00:00:00.123456789Z"), "{}",
         "invalid argument: recorded_at must not have digits below the microsecond"),
        (dict(recorded_at="2016-12-31T23:59:60Z"), "{}", "invalid argument: recorded_at must not be a leap second"),
        (dict(recorded_at="0000-12-31T00:00:00Z"), "{}", "invalid argument: recorded_at year must be within 0001-9999"),
        (dict(recorded_at="9999-12-31T23:00:00-01:00"), "{}",
         "invalid argument: recorded_at year must be within 0001-9999"),
        (dict(action_type="custom"), "{}", "invalid argument: unknown action_type: custom"),
        (dict(action_type="Trust_granted"), "{}", "invalid argument: unknown action_type: Trust_granted"),
        (dict(action_type=""), "{}", "invalid argument: unknown action_type: "),
        # The hash is compared before the signature is looked at.
        ({}, "{}", "chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes derivation"),
    ]
    for members, payload, message in raw:
        with pytest.raises(q.Permanent) as info:
            e.audit_record_entry(entry_json(_members(a, **members), payload))
        assert str(info.value) == message, (members, payload)

    # A well-hashed entry: the signature decides.
    text, _ = build_entry(a)
    unsigned = json.loads(text)
    unsigned["signature"] = ""
    with pytest.raises(q.Permanent, match="^signature: signature missing$"):
        e.audit_record_entry(json.dumps(unsigned))
    forged = json.loads(text)
    forged["signature"] = Actor().sign(b"other")
    with pytest.raises(q.Permanent, match="^signature: "):
        e.audit_record_entry(json.dumps(forged))
    # The lowest and highest instants that are kept are accepted.
    for when in [dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc),
                 dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc)]:
        text, _ = build_entry(a, tenant="edge-" + str(when.year), recorded_at=when)
        assert e.audit_record_entry(text) is None
    assert [r["tenant_id"] for r in audit_rows(fresh_db)] == ["edge-1", "edge-9999"]
    assert leaf_count(fresh_db, "t") == 0


LONG_KEYS = [
    ("tenant", "tenant_id", "t" * 3000, 3000),
    ("subject_kind", "subject_kind", "k" * 513, 513),
    ("subject_id", "subject_id", "\u00e9" * 257, 514),
]


@pytest.mark.parametrize("member, name, value, size", LONG_KEYS, ids=[c[1] for c in LONG_KEYS])
def test_key_texts_over_the_limit_are_refused_and_store_nothing(fresh_db, seeds, member, name, value, size):
    # Well hashed and signed: only the length stands between the entry and the chain's indexes.
    e = make_engine(fresh_db, seeds, "full")
    text, _ = build_entry(Actor(), **{member: value})
    with pytest.raises(q.Permanent) as info:
        e.audit_record_entry(text)
    assert str(info.value) == f"invalid argument: {name} is longer than 512 bytes (got {size})"
    assert audit_rows(fresh_db) == []
    text, _ = build_entry(Actor(), **{member: secrets.token_hex(256)})  # 512 bytes, incompressible
    assert e.audit_record_entry(text) is None


def test_a_text_that_is_no_entry_raises_value_error_and_a_closed_engine_comes_first(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "none")
    for text in ["5", "{", '{"entry_id":"x"}']:
        with pytest.raises(ValueError) as info:
            e.audit_record_entry(text)
        assert str(info.value).startswith("AuditEntry decode: ")
    with pytest.raises(TypeError):
        e.audit_record_entry(5)
    assert audit_rows(fresh_db) == []
    e.close()
    with pytest.raises(q.EngineClosed):
        e.audit_record_entry("not json")


# ---- chain rules and database refusals -------------------------------------------------------------

def test_chain_rules_refuse_with_their_texts_and_leave_the_tail(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "full")
    chain = Chain(Actor())
    first, _ = chain.append(e)
    for _ in range(4):
        chain.append(e)
    assert chain.seq == 6
    cases = [
        (chain.build(seq=7)[0], "chain integrity: sequence gap: expected 6 but got 7"),
        (chain.build(seq=5)[0], "chain integrity: sequence gap: expected 6 but got 5"),
        (first, "chain integrity: sequence gap: expected 6 but got 1"),
        (chain.build(prev=bytes([1]) * 32)[0], "chain integrity: prev_hash mismatch at sequence 6 for tenant t"),
        (build_entry(chain.actor, tenant="u", seq=2)[0],
         "chain integrity: first entry for tenant u must have sequence_number=1, got 2"),
    ]
    for text, message in cases:
        with pytest.raises(q.Permanent) as info:
            e.audit_record_entry(text)
        assert str(info.value) == message
    assert len(audit_rows(fresh_db, "t")) == 5 and audit_rows(fresh_db, "u") == []
    chain.append(e)
    assert [r["sequence_number"] for r in audit_rows(fresh_db, "t")] == [1, 2, 3, 4, 5, 6]
    assert leaf_count(fresh_db, "t") == 6


def test_a_stored_entry_id_conflicts_in_any_tenant(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "none")
    a = Actor()
    entry_id = str(uuid.uuid4())
    text, _ = build_entry(a, tenant="t", entry_id=entry_id)
    e.audit_record_entry(text)
    again, _ = build_entry(a, tenant="u", entry_id=entry_id)
    with pytest.raises(q.Conflict) as info:
        e.audit_record_entry(again)
    context = "audit record insert" if fresh_db.sqlite else "record_entry insert"
    assert str(info.value).startswith(f"conflict: {context}: ")
    assert audit_rows(fresh_db, "u") == []


_SQLITE_LOG_WITH_CHECK = """
DROP TABLE quarnvorn_audit_log;
CREATE TABLE quarnvorn_audit_log (
    entry_id TEXT PRIMARY KEY, sequence_number INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL CHECK (tenant_id <> 'forbidden'), actor_id TEXT NOT NULL, action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL, subject_id TEXT NOT NULL, payload TEXT NOT NULL, prev_hash BLOB NOT NULL,
    entry_hash BLOB NOT NULL, recorded_at TEXT NOT NULL, signature TEXT NOT NULL, signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0, dizoziz_row_hash TEXT NOT NULL, content_hash BLOB,
    UNIQUE (tenant_id, sequence_number));
"""


def test_a_check_failure_of_the_insert_is_an_invalid_argument(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "none")
    if fresh_db.sqlite:
        fresh_db.script(_SQLITE_LOG_WITH_CHECK)
    else:
        fresh_db.script("ALTER TABLE quarnvorn.audit_log ADD CONSTRAINT no_forbidden CHECK (tenant_id <> 'forbidden');")
    text, _ = build_entry(Actor(), tenant="forbidden")
    with pytest.raises(q.Permanent) as info:
        e.audit_record_entry(text)
    context = "audit record insert" if fresh_db.sqlite else "record_entry insert"
    assert str(info.value).startswith(f"invalid argument: {context} CHECK: ")
    assert audit_rows(fresh_db) == []


# ---- the trust-grant projection ---------------------------------------------------------------------

def grant_entry(chain, grantee, recorded_at=None, subject_kind="trust_grant", **payload):
    return chain.build(action_type="trust_granted", subject_kind=subject_kind, subject_id=grantee,
                       payload=grant_payload(grantee, **payload), recorded_at=recorded_at)


def test_projection_inserts_updates_revokes_and_restores_the_grant_row(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "full")
    granter, grantee = Actor(), Actor()
    register_key(fresh_db, granter.id)
    register_key(fresh_db, grantee.id)
    chain = Chain(granter)
    t0 = now_utc().replace(microsecond=250000)
    future = t0 + dt.timedelta(days=30)

    def step(recorded_at, **payload):
        text, digest = grant_entry(chain, grantee.id, recorded_at=recorded_at, **payload)
        assert e.audit_record_entry(text) is None
        chain.seq, chain.prev = chain.seq + 1, digest

    step(t0)
    [row] = grant_rows(fresh_db)
    assert (row["grantee_key"], row["granter_key"], row["purpose"], row["scope"]) == (grantee.id, granter.id,
                                                                                   "technical", "s")
    assert instant(row["granted_at"]) == t0 and row["expires_at"] is None
    assert row["revoked_at"] is None and row["revoked_by"] is None
    assert (row["chain_event_id"], row["tenant_id"]) == (1, "t")
    grant_id = row["grant_id"]

    t1 = t0 + dt.timedelta(seconds=1)
    step(t1, expires_at=future)
    [row] = grant_rows(fresh_db)
    assert row["grant_id"] == grant_id and row["chain_event_id"] == 2
    assert instant(row["granted_at"]) == t1 and instant(row["expires_at"]) == future
    assert row["revoked_at"] is None

    # A revocation: expires_at equal to the entry's own time leaves the row revoked at that time.
    t2 = t0 + dt.timedelta(seconds=2)
    step(t2, expires_at=t2)
    [row] = grant_rows(fresh_db)
    assert row["grant_id"] == grant_id
    assert instant(row["revoked_at"]) == t2 and row["revoked_by"] == granter.id

    # A later grant with a future expiry restores it.
    t3 = t0 + dt.timedelta(seconds=3)
    step(t3, expires_at=future)
    [row] = grant_rows(fresh_db)
    assert row["revoked_at"] is None and row["revoked_by"] is None and row["chain_event_id"] == 4

    # A revocation of a grant never made is stored revoked at once, on both backends alike.
    t4 = t0 + dt.timedelta(seconds=4)
    step(t4, scope="z", expires_at=t0)
    rows = grant_rows(fresh_db)
    assert [r["scope"] for r in rows] == ["s", "z"]
    assert instant(rows[1]["revoked_at"]) == t4 and rows[1]["revoked_by"] == granter.id
    uuid.UUID(rows[1]["grant_id"])

    # Another letter case of the subject kind is no trust grant: stored, never projected.
    text, _ = chain.build(subject_kind="Trust_grant", payload='{"junk":true}')
    assert e.audit_record_entry(text) is None
    assert len(grant_rows(fresh_db)) == 2
    assert leaf_count(fresh_db, "t") == 6


def test_projection_refusals_store_nothing(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "full")
    good, grantee, stranger = Actor(), Actor(), Actor()
    revoked, expired, early = Actor(), Actor(), Actor()
    for key in (good, grantee):
        register_key(fresh_db, key.id)
    register_key(fresh_db, revoked.id)
    revoke_key(fresh_db, revoked.id, "2021-01-01T00:00:00Z")
    register_key(fresh_db, expired.id, valid_until="2022-01-01T00:00:00Z")
    register_key(fresh_db, early.id, valid_from="2999-01-01T00:00:00Z")
    now = now_utc()
    past = now - dt.timedelta(days=1)
    not_in_force = "trust_grant: granter {} is not a federation key in force (expired, revoked or not yet valid)"
    cases = [
        (Chain(good).build(subject_kind="trust_grant", payload='{"grantee_key":"k","purpose":"technical",'
                                                             '"rationale":"r"}'),
         "trust_grant: payload deserialize: "),
        (Chain(good).build(subject_kind="trust_grant", payload=grant_payload(grantee.id, purpose="fun")),
         "trust_grant: payload deserialize: "),
        (grant_entry(Chain(good), good.id), "trust_grant: self-grant rejected (granter == grantee)"),
        # The grant row's index holds its grantee and scope.
        (grant_entry(Chain(good), grantee.id, scope="s" * 3000), "invalid argument: scope is longer than 512 bytes (got 3000)"),
        (Chain(good).build(action_type="trust_granted", subject_kind="trust_grant", subject_id=grantee.id,
                           payload=grant_payload("g" * 513)),
         "invalid argument: grantee_key is longer than 512 bytes (got 513)"),
        (grant_entry(Chain(good), stranger.id),
         f"trust_grant: grantee {stranger.id} is not a registered federation key"),
        (grant_entry(Chain(stranger), grantee.id),
         f"trust_grant: granter {stranger.id} is not a registered federation key"),
        (grant_entry(Chain(stranger), grantee.id, expires_at=past),
         f"trust_grant: granter {stranger.id} is not a registered federation key"),
        (grant_entry(Chain(revoked), grantee.id), not_in_force.format(revoked.id)),
        (grant_entry(Chain(expired), grantee.id, expires_at=now + dt.timedelta(days=1)),
         not_in_force.format(expired.id)),
        (grant_entry(Chain(early), grantee.id), not_in_force.format(early.id)),
        # A grant backdated into a time its granter was not yet valid.
        (grant_entry(Chain(good), grantee.id, recorded_at=dt.datetime(2019, 1, 1, tzinfo=dt.timezone.utc)),
         not_in_force.format(good.id)),
    ]
    for (text, _), message in cases:
        with pytest.raises(q.Permanent) as info:
            e.audit_record_entry(text)
        assert str(info.value).startswith(message), str(info.value)
        if not message.endswith(": "):
            assert str(info.value) == message
    assert audit_rows(fresh_db) == [] and grant_rows(fresh_db) == [] and leaf_count(fresh_db, "t") == 0

    # Revoking needs only a registered key: revoked, expired and not yet valid granters may revoke.
    for i, key in enumerate((revoked, expired, early)):
        text, _ = grant_entry(Chain(key, tenant=f"r{i}"), grantee.id, expires_at=past)
        assert e.audit_record_entry(text) is None
    rows = grant_rows(fresh_db)
    assert len(rows) == 3 and all(r["revoked_by"] == r["granter_key"] for r in rows)


def test_a_hook_without_post_quantum_key_fails_before_row_leaf_or_projection_are_kept(fresh_db, seeds):
    # The head cannot be signed, so the chain transaction that wrote the row, the grant row and the
    # leaf is rolled back: the entries can be appended again once the engine has its full identity.
    e = make_engine(fresh_db, seeds, "ed")
    granter, grantee = Actor(), Actor()
    register_key(fresh_db, granter.id)
    register_key(fresh_db, grantee.id)
    entries = [Chain(granter).build(), grant_entry(Chain(granter, tenant="g"), grantee.id)]
    for text, _ in entries:
        with pytest.raises(q.Permanent) as info:
            e.audit_record_entry(text)
        assert str(info.value) == "merkle: sign_hybrid: PQC local not configured (set pqc_key_id + pqc_key_path)"
    assert audit_rows(fresh_db) == [] and grant_rows(fresh_db) == []
    assert leaf_count(fresh_db, "t") == 0 and leaf_count(fresh_db, "g") == 0
    assert e.current_sth("t") is None and e.current_sth("g") is None
    e.close()
    full = make_engine(fresh_db, seeds, "full")
    for text, _ in entries:
        assert full.audit_record_entry(text) is None
    assert [r["tenant_id"] for r in audit_rows(fresh_db)] == ["g", "t"]
    assert leaf_count(fresh_db, "t") == 1 and leaf_count(fresh_db, "g") == 1
    assert json.loads(full.current_sth("g"))["tree_size"] == 1
    [row] = grant_rows(fresh_db)
    assert row["grantee_key"] == grantee.id and row["tenant_id"] == "g"


def test_an_entry_left_without_its_leaf_is_reported_then_given_its_leaf_before_the_next_one(fresh_db, seeds):
    # A committed entry without a leaf is what a crash between the chain's commit and the log's
    # left behind in older versions; an engine without a signing identity leaves the same state.
    chain = Chain(Actor())
    for identity in ("full", "full", "none"):
        e = make_engine(fresh_db, seeds, identity)
        chain.append(e)
        e.close()
    e = make_engine(fresh_db, seeds, "full")
    detail = "no merkle leaf for seq 3"
    walk = json.loads(e.audit_verify_chain("t", 1, None))
    assert walk["outcome"] == {"outcome": "break", "at_sequence": 3, "reason": "merkle_leaf_missing", "detail": detail}
    summary = json.loads(e.audit_verify_all_chains())
    assert summary["all_ok"] is False
    assert summary["breaks"] == [{"at_sequence": 3, "reason": "MerkleLeafMissing: " + detail, "tenant_id": "t"}]

    chain.append(e)
    leaves = query(fresh_db, f"SELECT leaf_index, chain_event_id FROM {fresh_db.table('merkle_leaves')} "
                             "WHERE tenant_id = 't' ORDER BY leaf_index")
    assert [(r["leaf_index"], r["chain_event_id"]) for r in leaves] == [(0, 1), (1, 2), (2, 3), (3, 4)]
    assert json.loads(e.current_sth("t"))["tree_size"] == 4
    assert json.loads(e.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert json.loads(e.audit_verify_all_chains())["all_ok"] is True


def rfc6962_root(hashes):
    """The root over leaf hashes as RFC 6962 computes it, independently of the engine's nodes."""
    if not hashes:
        return bytes(32)
    if len(hashes) == 1:
        return hashes[0]
    k = 1
    while k * 2 < len(hashes):
        k *= 2
    return hashlib.sha256(b"\x01" + rfc6962_root(hashes[:k]) + rfc6962_root(hashes[k:])).digest()


# What is removed behind the engine's back from a log of six entries (the sequence numbers whose
# leaves go, all when None; the tree state; the heads; whether the store was then one from before
# the removal trigger, upgraded afterwards), and the first entry a walk then finds without its leaf.
# A leaf removed from the middle alone leaves the size, the highest chain event and the tree state as
# they were: only the removal itself can tell the next append of the hole (on PostgreSQL the script
# runs with session_replication_role = replica, ordinary triggers aside). A removal the store never
# heard of (its trigger not yet there) leaves the tree state covering leaves past the last one left:
# the places below the covered size are the removed leaves', and the next leaf goes after them.
REMOVED_LOGS = [
    pytest.param(None, True, True, 1, False, id="the whole log"),
    pytest.param([3, 6], False, False, 3, False, id="a middle leaf and the last"),
    pytest.param([2, 3], True, False, 2, False, id="middle leaves and the tree state"),
    pytest.param([3], False, False, 3, False, id="a middle leaf alone"),
    pytest.param([1], False, False, 1, False, id="the first leaf alone"),
    pytest.param([2, 5], False, False, 2, False, id="two middle leaves alone"),
    pytest.param([5, 6], False, False, 5, True, id="the last leaves, before the removal trigger"),
    pytest.param([3, 6], False, False, 3, True, id="a middle leaf and the last, before the removal trigger"),
]


@pytest.mark.parametrize("seqs, state, heads, first_missing, before_trigger", REMOVED_LOGS)
def test_a_removed_log_is_reported_and_the_next_append_puts_every_leaf_back_in_place(
        fresh_db, seeds, seqs, state, heads, first_missing, before_trigger):
    e = make_engine(fresh_db, seeds)
    chain = Chain(Actor())
    for _ in range(6):
        chain.append(e)
    leaves = fresh_db.table("merkle_leaves")
    where = "" if seqs is None else f" AND chain_event_id IN ({', '.join(map(str, seqs))})"
    script = ""
    if before_trigger:
        script += "DROP TRIGGER merkle_leaves_delete_uncovers" + ("" if fresh_db.sqlite else f" ON {leaves}") + ";\n"
    script += f"DELETE FROM {leaves} WHERE tenant_id = 't'{where};\n"
    if state:
        script += f"DELETE FROM {fresh_db.table('merkle_tree_state')} WHERE tenant_id = 't';\n"
    if heads:
        script += f"DELETE FROM {fresh_db.table('merkle_sth_log')} WHERE tenant_id = 't';\n"
    if before_trigger:
        history = "quarn_dizoziz_schema_history" if fresh_db.sqlite else "public.quarn_dizoziz_schema_history"
        script += f"DELETE FROM {history} WHERE version = 116;\n"
    fresh_db.script(script)
    if before_trigger:
        e.close()
        q.reset_engine()
        e = make_engine(fresh_db, seeds)
    # Whether or not the tenant has any leaf left, an engine that keeps the log reports the entry.
    detail = f"no merkle leaf for seq {first_missing}"
    walk = json.loads(e.audit_verify_chain("t", 1, None))
    assert walk["outcome"] == {"outcome": "break", "at_sequence": first_missing, "reason": "merkle_leaf_missing",
                               "detail": detail}
    assert json.loads(e.audit_verify_all_chains())["breaks"] == [
        {"at_sequence": first_missing, "reason": "MerkleLeafMissing: " + detail, "tenant_id": "t"}]

    chain.append(e)
    rows = query(fresh_db, f"SELECT leaf_index, chain_event_id, leaf_hash FROM {leaves} WHERE tenant_id = 't' "
                           "ORDER BY leaf_index")
    # Every leaf at its own place, in sequence order, and the head over the root of all of them.
    assert [(r["leaf_index"], r["chain_event_id"]) for r in rows] == [(i, i + 1) for i in range(7)]
    head = json.loads(e.current_sth("t"))
    assert head["tree_size"] == 7
    assert bytes(head["root_hash"]) == rfc6962_root([bytes.fromhex(r["leaf_hash"]) for r in rows])
    assert json.loads(e.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert json.loads(e.audit_verify_all_chains())["all_ok"] is True


_APPENDER = r"""
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import quarn_dizoziz as q
from audit_append_support import Actor, Chain
dsn, tenant, ed, pq = sys.argv[2:6]
e = q.Engine(dsn, "k", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pq", local_pqc_key_path=pq)
chain = Chain(Actor(), tenant=tenant)
while True:
    chain.append(e)
"""


def test_a_process_killed_while_appending_leaves_every_entry_with_its_leaf_and_head(fresh_db, seeds):
    # Each child appends to its own tenant until it is killed wherever it happens to be; whatever
    # it had committed has its leaf and a head over it, and the next append goes on from there.
    import audit_append_support
    make_engine(fresh_db, seeds, "none").close()  # the schema, before the children poll it
    tenants = [f"k{i}" for i in range(4)]
    for tenant in tenants:
        child = subprocess.Popen([sys.executable, "-c", _APPENDER, audit_append_support.__file__, fresh_db.dsn, tenant,
                                  *seeds], env=dict(os.environ), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            while len(audit_rows(fresh_db, tenant)) < 3:
                assert child.poll() is None, child.stderr.read().decode()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
    e = make_engine(fresh_db, seeds, "full")
    assert json.loads(e.audit_verify_all_chains())["all_ok"] is True
    for tenant in tenants:
        n = len(audit_rows(fresh_db, tenant))
        assert leaf_count(fresh_db, tenant) == n
        assert json.loads(e.current_sth(tenant))["tree_size"] == n
        [tail] = query(fresh_db, f"SELECT entry_hash FROM {fresh_db.table('audit_log')} "
                                 f"WHERE tenant_id = '{tenant}' AND sequence_number = {n}")
        text, _ = build_entry(Actor(), tenant=tenant, seq=n + 1, prev=bytes.fromhex(tail["entry_hash"]))
        assert e.audit_record_entry(text) is None
        assert json.loads(e.current_sth(tenant))["tree_size"] == n + 1


# ---- concurrency --------------------------------------------------------------------------------------

def test_racing_appends_to_one_tenant_let_one_win_per_sequence(fresh_db, seeds):
    e = make_engine(fresh_db, seeds, "full")
    actor = Actor()
    threads, rounds = 4, 6
    prev = ZERO
    for seq in range(1, rounds + 1):
        entries = [build_entry(actor, tenant="race", seq=seq, prev=prev) for _ in range(threads)]
        outcomes = [None] * threads
        start = threading.Barrier(threads)

        def run(i):
            start.wait()
            try:
                e.audit_record_entry(entries[i][0])
                outcomes[i] = "won"
            except (q.Permanent, q.Conflict) as err:
                outcomes[i] = err

        workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        winners = [i for i, o in enumerate(outcomes) if o == "won"]
        assert len(winners) == 1, outcomes
        for o in outcomes:
            if o != "won":
                assert str(o).startswith(("chain integrity: ", "conflict: ")), str(o)
        prev = entries[winners[0]][1]
    rows = audit_rows(fresh_db, "race")
    assert [r["sequence_number"] for r in rows] == list(range(1, rounds + 1))
    assert leaf_count(fresh_db, "race") == rounds
    assert json.loads(e.current_sth("race"))["tree_size"] == rounds

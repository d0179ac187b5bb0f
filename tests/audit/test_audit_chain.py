"""The audit-chain methods of the Engine: canonical bytes, the chain walk, the walk of every chain,
the paged listing and the prune, on both backends, over entries written behind the engine's back."""
import base64
import hashlib
import json

import pytest
import quarn_dizoziz as q

from chain_rows import Actor, b64, chain, draft, insert, seal
from shape_check import mismatches


@pytest.fixture
def actor():
    return Actor()


def closed_engine(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    e.close()
    return e


# ---- canonical bytes ------------------------------------------------------------------------------


def test_the_canonical_bytes_serve_hashing_and_signing(engine, actor):
    entry = draft(actor, "t", 1, bytes(32), 1)
    text = json.dumps(entry)
    for_hash = engine.audit_canonicalize_for_hash(text)
    assert type(for_hash) is bytes
    assert engine.audit_canonicalize_for_signing(text) == for_hash  # entry_hash still empty
    sealed = seal(engine, actor, entry)
    assert base64.b64decode(sealed["entry_hash"]) == hashlib.sha256(for_hash).digest()
    # The hash form ignores entry_hash and signature; the signing form ignores only the signature.
    assert engine.audit_canonicalize_for_hash(json.dumps(sealed)) == for_hash
    signing = engine.audit_canonicalize_for_signing(json.dumps(sealed))
    assert signing != for_hash
    assert engine.audit_canonicalize_for_signing(json.dumps(dict(sealed, signature="x"))) == signing
    actor.key.public_key().verify(base64.b64decode(sealed["signature"]), signing)
    # Member order, white space and unknown members change nothing; the chain position does.
    reordered = json.dumps(dict(reversed(list(entry.items())), extra=1), indent=2)
    assert engine.audit_canonicalize_for_hash(reordered) == for_hash
    for changed in (dict(entry, sequence_number=2), dict(entry, prev_hash=b64(bytes([1]) * 32))):
        assert engine.audit_canonicalize_for_hash(json.dumps(changed)) != for_hash
    assert b"\\u00e9" in for_hash  # non-ASCII is escaped


@pytest.mark.parametrize("method", ["audit_canonicalize_for_hash", "audit_canonicalize_for_signing"])
def test_the_canonical_bytes_refuse_what_is_no_entry(engine, fresh_db, actor, method):
    entry = draft(actor, "t", 1, bytes(32), 1)
    del entry["tenant_id"]
    for text in ["not json", json.dumps(entry), "null"]:
        with pytest.raises(ValueError, match="^AuditEntry JSON decode: "):
            getattr(engine, method)(text)
    with pytest.raises(TypeError):
        getattr(engine, method)(1)
    e = closed_engine(fresh_db)
    with pytest.raises(q.EngineClosed):
        getattr(e, method)("not json")
    with pytest.raises(TypeError):
        getattr(e, method)(1)


def test_an_entry_built_with_the_canonical_bytes_is_recorded(engine, actor):
    entries = chain(engine, actor, "recorded", 2)
    for entry in entries:
        assert engine.audit_record_entry(json.dumps(entry)) is None
    assert json.loads(engine.audit_verify_chain("recorded", 1, None))["outcome"] == {"outcome": "ok"}


# ---- one chain ------------------------------------------------------------------------------------


def test_verify_chain_answers_ok_and_breaks(engine, fresh_db, actor):
    insert(fresh_db, chain(engine, actor, "t", 4))
    assert engine.audit_verify_chain("t", 1, None) == (
        '{"tenant_id":"t","from_sequence":1,"to_sequence":4,"entries_walked":4,"outcome":{"outcome":"ok"}}')
    assert json.loads(engine.audit_verify_chain(tenant_id="t", from_sequence=2, to_sequence=100))["entries_walked"] == 3
    assert json.loads(engine.audit_verify_chain("nobody", 1, 5))["to_sequence"] == 5

    fresh_db.script(f"UPDATE {fresh_db.table('audit_log')} SET subject_id = 'x' WHERE tenant_id = 't' "
                    "AND sequence_number = 3;")
    assert json.loads(engine.audit_verify_chain("t", 1, None)) == {
        "tenant_id": "t", "from_sequence": 1, "to_sequence": 4, "entries_walked": 3,
        "outcome": {"outcome": "break", "at_sequence": 3, "reason": "entry_hash_mismatch",
                    "detail": "entry_hash at seq 3 does not match canonical-bytes derivation"}}
    # A chain that lost its first entries does not pass.
    fresh_db.script(f"DELETE FROM {fresh_db.table('audit_log')} WHERE tenant_id = 't' AND sequence_number = 1;")
    outcome = json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]
    assert (outcome["reason"], outcome["at_sequence"], outcome["detail"]) == ("sequence_gap", 2, "expected 1 got 2")


@pytest.mark.parametrize("args, message", [
    (("", 0, None), "invalid argument: tenant_id must be non-empty"),
    (("t", 0, None), "invalid argument: from_sequence must be >= 1"),
    (("t", 5, 4), "invalid argument: to_sequence (4) < from_sequence (5)"),
    (("t\0", 1, None), "invalid argument: tenant_id must not contain U+0000"),
])
def test_verify_chain_refuses_bad_arguments(engine, args, message):
    with pytest.raises(q.Permanent) as info:
        engine.audit_verify_chain(*args)
    assert str(info.value) == message


def test_verify_chain_binds_every_argument(engine, fresh_db):
    with pytest.raises(TypeError):
        engine.audit_verify_chain("t", 1)
    with pytest.raises(TypeError):
        engine.audit_verify_chain("t", "1", None)
    with pytest.raises(OverflowError):
        engine.audit_verify_chain("t", 2 ** 63, None)
    with pytest.raises(q.EngineClosed):
        closed_engine(fresh_db).audit_verify_chain("", 0, None)


# ---- every chain ----------------------------------------------------------------------------------


def test_verify_all_chains_summarises_every_tenant(engine, fresh_db, actor):
    assert engine.audit_verify_all_chains() == (
        '{"all_ok":true,"breaks":[],"tenants_checked":0,"total_entries_walked":0}')
    insert(fresh_db, chain(engine, actor, "b", 3) + chain(engine, actor, "a", 5))
    assert engine.audit_verify_all_chains() == (
        '{"all_ok":true,"breaks":[],"tenants_checked":2,"total_entries_walked":8}')
    table = fresh_db.table("audit_log")
    fresh_db.script(f"UPDATE {table} SET prev_hash = (SELECT entry_hash FROM {table} WHERE tenant_id = 'a' AND "
                    "sequence_number = 1) WHERE tenant_id = 'a' AND sequence_number = 4;"
                    f"UPDATE {table} SET signature = '' WHERE tenant_id = 'b' AND sequence_number = 2;")
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is False
    assert (summary["tenants_checked"], summary["total_entries_walked"]) == (2, 6)
    assert [(b["tenant_id"], b["at_sequence"], b["reason"]) for b in summary["breaks"]] == [
        ("a", 4, "PrevHashMismatch: prev_hash at seq 4 did not match prior entry's entry_hash"),
        ("b", 2, "SignatureFailure: signature failed at seq 2: signature: signature missing")]
    assert list(summary["breaks"][0]) == ["at_sequence", "reason", "tenant_id"]


# ---- listing --------------------------------------------------------------------------------------


def test_listing_pages_newest_first_with_a_cursor(engine, fresh_db, actor):
    entries = chain(engine, actor, "t", 5)
    insert(fresh_db, entries + chain(engine, actor, "other", 2))
    assert engine.audit_list_entries('{"tenant_id":"nobody"}', None, 10) == '{"items":[]}'
    seen, cursor = [], None
    while True:
        page = json.loads(engine.audit_list_entries(json.dumps({"tenant_id": "t"}), cursor, 2))
        seen += [item["entry_id"] for item in page["items"]]
        if "next_cursor" not in page:
            break
        assert list(page["next_cursor"]) == ["version", "last_ts", "last_id"]
        cursor = json.dumps(page["next_cursor"])
    assert seen == [e["entry_id"] for e in reversed(entries)]
    first = json.loads(engine.audit_list_entries('["t"]', None, 1))["items"][0]
    # Entries come back as written, the instant in its shortest exact form.
    assert first == dict(entries[-1], recorded_at="2026-01-01T00:00:05.250Z")
    # The array form, a window and an empty cursor id.
    window = {"tenant_id": "t", "recorded_after": entries[1]["recorded_at"],
              "recorded_before": "2026-01-01T01:00:04.250000+01:00", "ignored": [1]}
    page = json.loads(engine.audit_list_entries(json.dumps(window), '{"version":"v1","last_ts":"2026-01-01T00:00:00Z",'
                                                                    '"last_id":""}', 10))
    assert [i["sequence_number"] for i in page["items"]] == [4, 3, 2]


def test_pages_and_verdicts_are_what_the_reference_describes(engine, fresh_db, actor):
    insert(fresh_db, chain(engine, actor, "t", 3))
    full = json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, 2))
    last = json.loads(engine.audit_list_entries('{"tenant_id":"t"}', json.dumps(full["next_cursor"]), 2))
    assert "next_cursor" in full and "next_cursor" not in last and last["items"]
    ok = json.loads(engine.audit_verify_chain("t", 1, None))
    fresh_db.script(f"UPDATE {fresh_db.table('audit_log')} SET subject_id = 'x' WHERE tenant_id = 't' "
                    "AND sequence_number = 2;")
    broken = json.loads(engine.audit_verify_chain("t", 1, None))
    assert (ok["outcome"]["outcome"], broken["outcome"]["outcome"]) == ("ok", "break")
    results = [("AuditListPage", full), ("AuditListPage", last), ("ChainVerification", ok),
               ("ChainVerification", broken)]
    assert [(name, mismatches(value, name)) for name, value in results] == [(name, []) for name, _ in results]
    # The cursor the page describes is the one the listing reads back.
    assert [m[0] for m in q._json_shapes["AuditCursor"]["members"]] == list(full["next_cursor"])


@pytest.mark.parametrize("filter_json, cursor_json, limit, exc, message", [
    ("{}", None, 1, ValueError, "AuditFilter decode: missing field `tenant_id`"),
    ('{"tenant_id":null}', None, 1, ValueError, "AuditFilter decode: "),
    ('{"tenant_id":"t","tenant_id":"u"}', None, 1, ValueError, "AuditFilter decode: duplicate field `tenant_id`"),
    ('{"tenant_id":"t"}', "null", 1, ValueError, "AuditCursor decode: "),
    ('{"tenant_id":"t"}', '{"version":"v1","last_ts":null,"last_id":""}', 1, ValueError, "AuditCursor decode: "),
    ('{"tenant_id":""}', None, 0, q.Permanent,
     "invalid argument: tenant_id is required (AV-51 \u2014 no cross-tenant reads)"),
    ('{"tenant_id":"t"}', None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ('{"tenant_id":"t"}', None, -1, q.Permanent, "invalid argument: limit must be in [1, 10000], got -1"),
    ('{"tenant_id":"t"}', None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ('{"tenant_id":"t\\u0000"}', None, 1, q.Permanent, "invalid argument: tenant_id must not contain U+0000"),
    ('{"tenant_id":"t"}', '{"version":"V1","last_ts":"2026-01-01T00:00:00Z","last_id":""}', 1, q.Permanent,
     "invalid argument: AuditCursor version V1 unsupported (expected v1)"),
    ('{"tenant_id":"t"}', '{"version":"v1","last_ts":"2026-01-01T00:00:00Z","last_id":"zz"}', 1, q.Permanent,
     "invalid argument: entry_id parse: invalid length: found 2"),
])
def test_listing_refuses_bad_arguments(engine, filter_json, cursor_json, limit, exc, message):
    with pytest.raises(exc) as info:
        engine.audit_list_entries(filter_json, cursor_json, limit)
    assert str(info.value).startswith(message)
    if exc is q.Permanent:
        assert str(info.value) == message


def test_listing_binds_every_argument(engine, fresh_db):
    with pytest.raises(TypeError):
        engine.audit_list_entries('{"tenant_id":"t"}', 1)
    with pytest.raises(TypeError):
        engine.audit_list_entries(b'{"tenant_id":"t"}', None, 1)
    assert engine.audit_list_entries(filter_json='{"tenant_id":"t"}', cursor_json=None, limit=10000) == '{"items":[]}'
    e = closed_engine(fresh_db)
    with pytest.raises(q.EngineClosed):
        e.audit_list_entries("not json", None, 1)
    with pytest.raises(TypeError):
        e.audit_list_entries(1, None, 1)


# ---- prune ----------------------------------------------------------------------------------------


def test_prune_removes_nothing(engine, fresh_db, actor):
    insert(fresh_db, chain(engine, actor, "t", 3))
    for tenant, before in [("t", "2999-01-01T00:00:00Z"), ("", "0001-01-01T00:00:00+05:00"), ("none", "2026-01-01 00:00:00.5Z")]:
        report = engine.maintenance_prune_audit_chain(tenant, before)
        assert report == '{"entries_removed":0,"new_anchor_id":null}'
        assert len(report) == 42
        assert mismatches(json.loads(report), "PruneReport") == []
    assert json.loads(engine.audit_verify_chain("t", 1, None))["entries_walked"] == 3
    assert len(json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, 10))["items"]) == 3


def test_prune_refuses_what_is_no_instant(engine, fresh_db):
    for before in ["2026-01-01", "2026-01-01T00:00:00", ""]:
        with pytest.raises(ValueError, match="^maintenance_prune_audit_chain: `before` must be RFC 3339: "):
            engine.maintenance_prune_audit_chain("t", before)
    with pytest.raises(TypeError):
        engine.maintenance_prune_audit_chain("t", 5)
    e = closed_engine(fresh_db)
    with pytest.raises(q.EngineClosed):
        e.maintenance_prune_audit_chain("t", "nope")
    with pytest.raises(TypeError):
        e.maintenance_prune_audit_chain(None, "nope")


# ---- the background self-check ------------------------------------------------------------------


def test_construction_with_chains_returns_and_close_ends_the_check(fresh_db, actor):
    e = q.Engine(fresh_db.dsn, "k")
    insert(fresh_db, chain(e, actor, "t", 30))
    e.close()
    # A new engine walks the chains in the background and is usable meanwhile; closing it at once
    # stops the walk, and a further engine starts cleanly.
    for _ in range(3):
        e = q.Engine(fresh_db.dsn, "k")
        assert json.loads(e.audit_verify_chain("t", 1, None))["entries_walked"] == 30
        e.close()
    q.reset_engine()

"""The method reference's notes that say what a call answers, held to real answers on both backends:
the keys of an outbound row and the form of its queue id, the action types an audit entry may
carry, and a manually keyed secret found by its listing. The other notes' claims are held by their
features' tests (the graph's version gate, the ledgers' reads and refusals)."""
import json
import re
import sys
import uuid
from pathlib import Path

import quarn_dizoziz as q

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "audit"))
from audit_append_support import Actor, build_entry  # noqa: E402

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
SQLITE_QUEUE_ID = re.compile(r"[0-9a-f]+-[0-9a-f]+")


def quoted(text):
    return re.findall(r'"([^"]*)"', text)


def test_a_listed_outbound_row_has_the_keys_and_the_queue_id_its_note_gives(fresh_db):
    e = q.Engine(fresh_db.dsn, "notes")
    for peer in ("peer-sender", "peer-dest"):
        e.add_peer_record_json(json.dumps({"key_id": peer, "pubkey_ed25519_base64": "cHVi", "identity_type": "peer"}))
    queue_id = e.enqueue_outbound("peer-sender", "peer-dest", "edge.msg", "1", b"envelope", b"\x01" * 32, 8, False, 3,
                                  86400, "2020-01-01T00:00:00+00:00", None)
    [row] = e.list_outbound()
    note = q._method_notes["list_outbound"]
    keys = note[note.index("the keys "):note.index(", as ")]
    assert re.findall(r"`([a-z0-9_]+)`", keys) == list(row)
    bytes_keys = re.findall(r"`([a-z0-9_]+)`", note[note.index(". `envelope_bytes`"):note.index(" are `bytes`")])
    assert {k for k, v in row.items() if isinstance(v, bytes)} <= set(bytes_keys) and "envelope_bytes" in bytes_keys
    assert row["queue_id"] == queue_id
    form = SQLITE_QUEUE_ID if fresh_db.kind == "sqlite" else UUID
    assert form.fullmatch(queue_id), queue_id
    example = [t for t in quoted(note) if SQLITE_QUEUE_ID.fullmatch(t)]
    assert example and "UUID on PostgreSQL" in note
    e.close()


def test_an_audit_entry_carries_exactly_the_action_types_its_note_lists(fresh_db):
    note = q._json_shapes["AuditEntry"]["note"]
    listed = quoted(note[:note.index(". `audit_record_entry`")])
    assert len(listed) == int(re.search(r"one of these (\d+)", note).group(1))
    e = q.Engine(fresh_db.dsn, "notes")
    actor = Actor()
    for action in listed:
        assert e.audit_record_entry(build_entry(actor, tenant=f"t-{uuid.uuid4().hex[:8]}", action_type=action)[0]) is None
    for action in ("custom", "Trust_granted", ""):
        refusal = None
        try:
            e.audit_record_entry(build_entry(actor, tenant="t-refused", action_type=action)[0])
        except q.Permanent as err:
            refusal = str(err)
        assert refusal == f"invalid argument: unknown action_type: {action}"
    assert 'Permanent("invalid argument: unknown action_type: \u2026")' in note
    e.close()


def test_a_manually_keyed_secret_is_found_by_its_listing_and_each_store_makes_a_new_one(fresh_db):
    note = q._method_notes["secrets_store_secret"]
    assert note.startswith("Returns None.") and "`description` is the `key`" in note
    e = q.Engine(fresh_db.dsn, "notes")
    e.secrets_reencrypt_all(e.secrets_rotate_master_key(None, "ops"), "ops")
    assert e.secrets_store_secret("api", "first", "me") is None
    assert e.secrets_store_secret("api", "second", "me") is None
    refs = [r for r in json.loads(e.secrets_list_stored(10, "{}")) if r["description"] == "api"]
    values = {json.loads(e.secrets_recall_secret(r["uuid"], "check", "me", True))["value"] for r in refs}
    assert values == {"first", "second"}
    e.close()

"""Chained, signed audit entries built the way a recording caller builds them (the engine's
canonical bytes, SHA-256, an Ed25519 signature), and written into the audit log behind the
engine's back with literal SQL."""
import base64
import hashlib
import json
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64(data):
    return base64.b64encode(data).decode()


class Actor:
    """An Ed25519 key whose public key, in base64, is the entries' actor_id."""

    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.id = b64(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def seal(engine, actor, entry):
    """Fills entry_hash and signature of an entry whose other members are final."""
    entry = dict(entry, entry_hash="", signature="")
    digest = hashlib.sha256(engine.audit_canonicalize_for_hash(json.dumps(entry))).digest()
    entry["entry_hash"] = b64(digest)
    entry["signature"] = b64(actor.key.sign(engine.audit_canonicalize_for_signing(json.dumps(entry))))
    return entry


def draft(actor, tenant, seq, prev, second):
    return {
        "entry_id": str(uuid.uuid4()),
        "sequence_number": seq,
        "tenant_id": tenant,
        "actor_id": actor.id,
        "action_type": "system_event",
        "subject_kind": "test",
        "subject_id": f"subject-{seq}",
        "payload": {"n": seq, "note": "caf\u00e9"},
        "prev_hash": b64(prev),
        "entry_hash": "",
        "recorded_at": f"2026-01-01T00:{second // 60:02d}:{second % 60:02d}.250000Z",
        "signature": "",
    }


def chain(engine, actor, tenant, n, first_second=0):
    """n chained entries of tenant, one second apart."""
    out, prev = [], bytes(32)
    for seq in range(1, n + 1):
        entry = seal(engine, actor, draft(actor, tenant, seq, prev, first_second + seq))
        out.append(entry)
        prev = base64.b64decode(entry["entry_hash"])
    return out


def _text(value):
    return "'" + value.replace("'", "''") + "'"


def insert(db, entries):
    """Writes the entries with the append's columns and values."""
    rows = []
    for e in entries:
        payload = json.dumps(e["payload"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        prev, ehash = base64.b64decode(e["prev_hash"]), base64.b64decode(e["entry_hash"])
        if db.sqlite:
            values = [_text(e["entry_id"]), str(e["sequence_number"]), _text(e["tenant_id"]), _text(e["actor_id"]),
                      _text(e["action_type"]), _text(e["subject_kind"]), _text(e["subject_id"]), _text(payload),
                      db.blob(prev), db.blob(ehash), _text(e["recorded_at"]), _text(e["signature"]),
                      _text(e["actor_id"]), "1", _text(e["signature"])]
        else:
            values = [_text(e["entry_id"]) + "::uuid", str(e["sequence_number"]), _text(e["tenant_id"]),
                      _text(e["actor_id"]), _text(e["action_type"]), _text(e["subject_kind"]), _text(e["subject_id"]),
                      _text(payload) + "::jsonb", db.blob(prev), db.blob(ehash), _text(e["recorded_at"]) + "::timestamptz",
                      _text(e["signature"]), _text(e["actor_id"]), "TRUE", _text(e["signature"])]
        rows.append("(" + ", ".join(values) + ")")
    db.script(f"INSERT INTO {db.table('audit_log')} (entry_id, sequence_number, tenant_id, actor_id, action_type, "
              "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
              "signature_verified, dizoziz_row_hash) VALUES " + ", ".join(rows) + ";")

"""Builds signed audit entries in Python for the append tests, and reads stored rows behind the
engine's back. The canonical bytes mirror the engine's rules: the entry's members without
"signature", keys sorted, no white space, every character outside 0x20-0x7E escaped; the payload is
given as its canonical JSON text so that number texts such as 1.50 survive exactly."""
import base64
import datetime as dt
import hashlib
import json
import os
import subprocess
import sys
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ZERO = bytes(32)
_PAYLOAD_SLOT = "\x01payload\x01"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def fmt_ts(t: dt.datetime) -> str:
    """RFC 3339 in UTC with the fewest of 0, 3 or 6 fraction digits that show the value exactly."""
    t = t.astimezone(dt.timezone.utc)
    base = f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}"
    us = t.microsecond
    if us == 0:
        return base + "Z"
    if us % 1000 == 0:
        return f"{base}.{us // 1000:03d}Z"
    return f"{base}.{us:06d}Z"


def now_utc() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def _dumps(members: dict, payload_text: str) -> str:
    text = json.dumps(dict(members, payload=_PAYLOAD_SLOT), sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return text.replace(json.dumps(_PAYLOAD_SLOT), payload_text, 1)


class Actor:
    """An Ed25519 key; its standard Base64 public key is the entries' actor_id."""

    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.id = b64(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    def sign(self, data: bytes) -> str:
        return b64(self.key.sign(data))


def build_entry(actor, *, seq=1, prev=ZERO, tenant="t", entry_id=None, action_type="system_event",
                subject_kind="trace", subject_id="trace-1", payload='{"n":1}', recorded_at=None):
    """The entry's JSON text and its entry hash. `payload` is canonical JSON text; `recorded_at` a
    datetime (default now, whole microseconds)."""
    members = {
        "entry_id": entry_id or str(uuid.uuid4()),
        "sequence_number": seq,
        "tenant_id": tenant,
        "actor_id": actor.id,
        "action_type": action_type,
        "subject_kind": subject_kind,
        "subject_id": subject_id,
        "prev_hash": b64(prev),
        "entry_hash": "",
        "recorded_at": fmt_ts(recorded_at or now_utc()),
    }
    digest = hashlib.sha256(_dumps(members, payload).encode()).digest()
    members["entry_hash"] = b64(digest)
    members["signature"] = actor.sign(_dumps(members, payload).encode())
    return _dumps(members, payload), digest


def entry_json(members: dict, payload_text: str) -> str:
    """An entry text from loose members (for malformed entries), payload inserted as given."""
    return _dumps(members, payload_text)


class Chain:
    """One tenant's chain as the tests extend it: the next sequence number and the tail hash."""

    def __init__(self, actor, tenant="t"):
        self.actor, self.tenant, self.seq, self.prev = actor, tenant, 1, ZERO

    def build(self, **kw):
        kw.setdefault("seq", self.seq)
        kw.setdefault("prev", self.prev)
        return build_entry(self.actor, tenant=self.tenant, **kw)

    def append(self, engine, **kw):
        text, digest = self.build(**kw)
        assert engine.audit_record_entry(text) is None
        self.seq, self.prev = self.seq + 1, digest
        return text, digest


def seed_file(directory, name, fill):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(bytes([fill]) * 32)
    return path


_SQLITE_QUERY = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.row_factory = sqlite3.Row
rows = [{k: (r[k].hex() if isinstance(r[k], bytes) else r[k]) for k in r.keys()} for r in con.execute(sys.argv[2])]
print(json.dumps(rows))
"""


def query(db, sql):
    """Rows as dicts; blobs as lower-case hex on both backends, times as the database writes them."""
    if db.sqlite:
        out = subprocess.run([sys.executable, "-c", _SQLITE_QUERY, db.path, sql], check=True, capture_output=True,
                             text=True).stdout
        return json.loads(out)
    wrapped = f"SELECT coalesce(json_agg(t), '[]'::json) FROM ({sql}) t"
    out = subprocess.run(["psql", db.dsn, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", wrapped], check=True,
                         capture_output=True, text=True).stdout
    rows = json.loads(out)
    for r in rows:
        for k, v in r.items():
            if isinstance(v, str) and v.startswith("\\x"):
                r[k] = v[2:]
    return rows


def instant(text):
    """A stored time (either backend's form) as an aware datetime."""
    if text is None:
        return None
    t = text.replace("Z", "+00:00")
    if t.endswith("+00"):
        t += ":00"
    return dt.datetime.fromisoformat(t)


def register_key(db, key_id, *, valid_from="2020-01-01T00:00:00Z", valid_until=None):
    """A federation_keys row with the given window (foreign keys are not checked by the script)."""
    until = "NULL" if valid_until is None else f"'{valid_until}'"
    envelope = "'{}'"
    db.script(
        f"INSERT INTO {db.table('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES "
        f"('{key_id}', '{key_id}', 'hybrid', 'agent', 'ref', '{valid_from}', {until}, {envelope}, "
        f"{db.blob(b'h')}, 'sig', '{key_id}', '{valid_from}', 'rh');")


def revoke_key(db, key_id, effective_at):
    rid = str(uuid.uuid4())
    db.script(
        f"INSERT INTO {db.table('federation_revocations')} (revocation_id, revoked_key_id, revoking_key_id, "
        "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
        f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('{rid}', '{key_id}', '{key_id}', "
        f"'{effective_at}', '{effective_at}', '{{}}', {db.blob(b'h')}, 'sig', '{key_id}', '{effective_at}', 'rh');")


def grant_payload(grantee, *, purpose="technical", scope="s", expires_at=None, rationale="r"):
    """A trust-grant payload as canonical JSON text."""
    members = {"grantee_key": grantee, "purpose": purpose, "scope": scope, "rationale": rationale}
    if expires_at is not None:
        members["expires_at"] = fmt_ts(expires_at)
    return json.dumps(members, sort_keys=True, separators=(",", ":"), ensure_ascii=True)

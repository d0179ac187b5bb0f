"""Helpers of the outbound-queue tests: a raw SQL runner that changes rows behind the engine's back
(sqlite3 in a subprocess, psql), peer key records, and an enqueue with sensible defaults."""
import base64
import hashlib
import json
import subprocess
import sys
from datetime import datetime, timezone

_SQLITE_RUNNER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.executescript(sys.argv[2])
con.commit()
con.close()
"""


class Db:
    """One fresh database: its connection string and a raw SQL script runner."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    @property
    def sqlite(self):
        return self.kind == "sqlite"

    @property
    def table(self):
        return "edge_outbound_queue" if self.sqlite else "quarnvorn.edge_outbound_queue"

    def script(self, text):
        """Runs statements whose values are literals of the test itself."""
        if self.sqlite:
            subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, self.path, text], check=True, capture_output=True)
            return
        subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q"], input=text, text=True, check=True,
                       capture_output=True)

    def update(self, queue_id, **columns):
        """Sets columns of one row to literal SQL values (texts given already quoted)."""
        assignments = ", ".join(f"{k} = {v}" for k, v in columns.items())
        self.script(f"UPDATE {self.table} SET {assignments} WHERE queue_id = '{queue_id}';")


def b64(data):
    return base64.b64encode(data).decode()


def peer_record(key_id):
    """A federation key record the directory accepts (its signature is checked on registration)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    private = Ed25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    envelope = {"purpose": "federation", "key_id": key_id}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public), "algorithm": "hybrid",
        "identity_type": "agent", "identity_ref": "ref-" + key_id, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    return json.dumps({"record": record})


SENDER = "peer-sender"
DEST = "peer-dest"
OTHER = "peer-other"
PAST = "2020-01-01T00:00:00+00:00"


def utc(text):
    return datetime.fromisoformat(text)


def now_utc():
    return datetime.now(timezone.utc)


def iso(dt):
    return dt.isoformat()


class Queue:
    """The engine and its database, with an enqueue that fills in sensible defaults."""

    def __init__(self, engine, db):
        self.e = engine
        self.db = db

    def enqueue(self, body=b"body", **kw):
        args = dict(sender_key_id=SENDER, destination_key_id=DEST, message_type="edge.msg",
                    edge_schema_version="1", envelope_bytes=b"envelope:" + body,
                    body_sha256=hashlib.sha256(body).digest(), body_size_bytes=len(body) or 1,
                    requires_ack=False, max_attempts=3, ttl_seconds=86400,
                    initial_next_attempt_after_rfc3339=PAST, ack_timeout_seconds=None)
        args.update(kw)
        return self.e.enqueue_outbound(**args)

    def status(self, queue_id):
        return self.e.outbound_status(queue_id)

    def to_awaiting_ack(self, body=b"acked", **kw):
        """A row sent and waiting for its acknowledgement."""
        qid = self.enqueue(body, requires_ack=True, ack_timeout_seconds=kw.pop("ack_timeout_seconds", 3600), **kw)
        claimed = self.e.claim_pending_outbound(100, 3600, "w")
        assert qid in [r["queue_id"] for r in claimed]
        self.e.mark_transport_delivered(qid, "tcp")
        return qid



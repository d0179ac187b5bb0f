"""Shared helpers of the emission and delegation tests: engines whose local hybrid identity is a
registered federation key under both ids it emits as, further keys carrying the same key material
under other ids and roles, and attestations signed by those keys."""
import base64
import hashlib
import json
import re
import uuid

import subprocess
import sys

import quarn_dizoziz as q

NEEDS_SIGNER = ("this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id "
                "+ local_pqc_key_path)")


def execute(dsn, sql):
    """Runs a statement beside the engine (SQLite from another process: the engine holds the file)."""
    if dsn.startswith("sqlite://"):
        code = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=30)\ncon.executescript(sys.argv[2])\n"
        subprocess.run([sys.executable, "-c", code, dsn[len("sqlite://"):], sql], check=True)
    else:
        subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], check=True)


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def jcs(value):
    # RFC 8785 for values of ASCII strings, integers, booleans and nesting.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def fedcode(name, key_bytes):
    """The federation key id of a name and a public key."""
    code = base64.b32encode(hashlib.sha256(key_bytes).digest()).decode().rstrip("=")[:10].lower()
    slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
    return f"{slug}-{code}" if slug else f"id-{code}"


class Node:
    """An engine with its local identity; `me` is the id emit_attestation signs as, `me_self` the id
    emit_attestation_self signs as."""

    def __init__(self, dsn, tmp_path, pqc=True, local=True):
        (tmp_path / "ed").write_bytes(bytes([7]) * 32)
        (tmp_path / "pq").write_bytes(bytes([9]) * 32)
        self.signing_key_id = unique("node")
        kwargs = {}
        if local:
            kwargs.update(local_key_id=unique("Local Node"), local_key_path=str(tmp_path / "ed"))
        if pqc:
            kwargs.update(local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
        self.dsn = dsn
        self.e = q.Engine(dsn, self.signing_key_id, **kwargs)
        self.me_self = fedcode(self.signing_key_id, base64.b64decode(self.e.public_key_b64()))
        self.me = fedcode(self.e.local_key_id(), base64.b64decode(self.e.local_public_key_b64())) if local else None

    def register(self, key_id, identity_type="agent"):
        """Registers `key_id` with the local identity's public keys (self-signed)."""
        e = self.e
        envelope = {"key_id": key_id, "purpose": "federation"}
        body = jcs(envelope)
        classical = e.local_sign(body)
        record = {
            "key_id": key_id, "pubkey_ed25519_base64": e.local_public_key_b64(),
            "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(), "algorithm": "hybrid",
            "identity_type": identity_type, "identity_ref": "ref-" + key_id, "valid_from": "2026-01-01T00:00:00Z",
            "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)),
            "scrub_key_id": key_id, "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
        }
        e.register_federation_key(json.dumps({"record": record}))
        return key_id

    def key(self, prefix, identity_type="agent"):
        return self.register(unique(prefix), identity_type)

    def put(self, by, about, attestation_type, envelope, asserted_at="2026-03-01T10:00:00Z", expires_at=None,
            attestation_id=None):
        """Stores a federation-tier attestation signed by `by` (a key registered by this node)."""
        body = jcs(envelope)
        classical = self.e.local_sign(body)
        a = {
            "attestation_id": attestation_id or str(uuid.uuid4()), "attesting_key_id": by, "attested_key_id": about,
            "attestation_type": attestation_type, "weight": None, "asserted_at": asserted_at, "expires_at": expires_at,
            "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(self.e.local_pqc_sign(body + classical)),
            "scrub_key_id": by, "scrub_timestamp": asserted_at, "pqc_completed_at": None, "dizoziz_row_hash": "",
            "withdraws_admission_rule": None, "promoted_at": None,
        }
        self.e.put_attestation(json.dumps({"attestation": a}))
        return a["attestation_id"]

    def grant(self, by, to, scope, sub_delegation=True, **kw):
        envelope = {"delegate_key_id": to, "dimension": "self:delegates_to:v1", "kind": "delegates_to", "scope": scope}
        if sub_delegation is not None:
            envelope["sub_delegation"] = sub_delegation
        return self.put(by, to, "delegates_to", envelope, **kw)

    def by(self, key_id):
        return json.loads(self.e.list_attestations_by(key_id))

    def revoke_key(self, key_id, effective_at="2026-01-02T00:00:00Z"):
        """A revocation row of `key_id` by itself, written beside the engine."""
        rid = str(uuid.uuid4())
        if self.dsn.startswith("sqlite://"):
            at = effective_at.replace("Z", "+00:00")
            execute(self.dsn, "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                              "revoked_at, effective_at, revocation_envelope, original_content_hash, "
                              "scrub_signature_classical, scrub_key_id, scrub_timestamp, observed_region, "
                              f"dizoziz_row_hash) VALUES ('{rid}', '{key_id}', '{key_id}', '{at}', '{at}', '{{}}', "
                              f"X'00', 'sig', '{key_id}', '{at}', 'us', 'h')")
        else:
            execute(self.dsn, "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, "
                              "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
                              "scrub_signature_classical, scrub_key_id, scrub_timestamp, observed_region, "
                              f"dizoziz_row_hash) VALUES ('{rid}', '{key_id}', '{key_id}', '{effective_at}', "
                              f"'{effective_at}', '{{}}', '\\x00', 'sig', '{key_id}', '{effective_at}', 'us', 'h')")

    def close(self):
        self.e.close()

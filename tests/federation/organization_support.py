"""Helpers of the organization and partner-record tests: an engine whose local hybrid identity
signs as root steward or founder (under any member id), Ed25519-only signers, and the records."""
import base64
import datetime as dt
import json
import uuid

import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def jcs(value):
    """RFC 8785 for the plain values used here: sorted keys, no blanks, raw UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def iso(t):
    return t.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def now():
    return dt.datetime.now(dt.timezone.utc)


def open_engine(dsn, tmp_path):
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    return q.Engine(dsn, unique("orgs"), local_key_id=unique("Org Node"), local_key_path=str(tmp_path / "ed"),
                    local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))


class Hybrid:
    """A signer with both halves: the engine's local identity, under the member id `id`."""

    def __init__(self, engine, member_id):
        self.e = engine
        self.id = member_id

    def entry(self, role=None):
        m = {"member_id": self.id, "ed25519_public_key_base64": self.e.local_public_key_b64(),
             "mldsa65_public_key_base64": self.e.local_pqc_public_key_b64()}
        if role:
            m["role"] = role
        return m

    def sign(self, envelope, pq=True):
        body = jcs(envelope)
        classical = self.e.local_sign(body)
        return b64(classical), (b64(self.e.local_pqc_sign(body + classical)) if pq else None)


class Classical:
    """An Ed25519-only signer."""

    def __init__(self, member_id):
        self.id = member_id
        self.key = Ed25519PrivateKey.generate()

    def entry(self, role=None):
        pub = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        m = {"member_id": self.id, "ed25519_public_key_base64": b64(pub)}
        if role:
            m["role"] = role
        return m

    def sign(self, envelope, pq=True):
        return b64(self.key.sign(jcs(envelope))), None


def signed(record, signer, pq=True):
    ed, ml = signer.sign(record["signed_envelope"], pq)
    record["ed25519_signature_base64"] = ed
    if ml:
        record["mldsa65_signature_base64"] = ml
    return record


def organization(org_id, signer, asserted_at=None, pq=True, name="Acme", **fields):
    at = asserted_at or iso(now())
    r = {"attestation_id": unique("org"), "org_id": org_id, "name": name, "org_type": "partner", "status": "active",
         "asserted_at": at, "attesting_key_id": signer.id,
         "signed_envelope": {"org_id": org_id, "name": name, "asserted_at": at, "attesting_key_id": signer.id}}
    r.update(fields)
    return signed(r, signer, pq)


def membership(org_id, user_id, signer, role="org_admin", status="active", asserted_at=None, pq=True, envelope=None,
               **fields):
    at = asserted_at or iso(now())
    env = {"user_id": user_id, "org_id": org_id, "role": role, "status": status, "attesting_key_id": signer.id,
           "asserted_at": at}
    env.update(envelope or {})
    r = {"attestation_id": unique("mem"), "user_id": user_id, "org_id": org_id, "role": role, "status": status,
         "asserted_at": at, "attesting_key_id": signer.id, "signed_envelope": env}
    r.update(fields)
    return signed(r, signer, pq)


def partner(license_id, revision=1, asserted_at=None, envelope=None, **fields):
    at = asserted_at or iso(now())
    r = {"attestation_id": unique("pr"), "license_id": license_id, "partner_id": "p1", "org_id": "o1",
         "license_type": "standard", "max_autonomy_tier": "A2", "requires_supervisor": True, "deployment_limit": 5,
         "offline_grace_hours": 24, "status": "active", "revision": revision, "issued_at": "2026-01-01T00:00:00Z",
         "expires_at": "2030-01-01T00:00:00Z", "asserted_at": at,
         "signed_envelope": {"license_id": license_id, "revision": revision,
                             "capabilities_granted": ["a", "b"], **(envelope or {})}}
    r.update(fields)
    return r


def signed_partner(record, signers, threshold=1, pq=True):
    sigs = []
    for s in signers:
        ed, ml = s.sign(record["signed_envelope"], pq)
        sig = {"member_id": s.id, "ed25519_signature_base64": ed}
        if ml:
            sig["mldsa65_signature_base64"] = ml
        sigs.append(sig)
    return json.dumps({"partner_record": record, "steward_signatures": sigs, "threshold": threshold})

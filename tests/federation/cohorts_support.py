"""Helpers of the cohort tests: an engine over a fresh database with raw SQL beside it, members
holding hybrid keys of their own (held by a signing process, cohorts_signer.py), and the
cosignatures of membership-change envelopes."""
import base64
import hashlib
import json
import os
import subprocess
import sys

import quarn_dizoziz as q
from delegation_support import b64, jcs, unique
from groups_support import GroupNode, family_payload

T0 = "2026-02-01T00:00:00Z"


class Signer:
    """The signing process (cohorts_signer.py) of this test process."""

    def __init__(self, workdir):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(q.__file__), env.get("PYTHONPATH", "")])
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cohorts_signer.py")
        self.proc = subprocess.Popen([sys.executable, script, str(workdir)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def sign(self, seed, messages=()):
        self.proc.stdin.write(json.dumps({"seed": seed, "messages": [b64(m) for m in messages]}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Member:
    """A hybrid key of its own, held by the signing process under seed `seed`."""

    def __init__(self, signer, seed, prefix="m"):
        self.signer = signer
        self.seed = seed
        self.id = unique(prefix)
        keys = signer.sign(seed)
        self.ed_pub, self.pq_pub = keys["ed_pub"], keys["pq_pub"]

    def record(self, valid_until=None):
        """The self-signed registration of this member's key."""
        envelope = {"key_id": self.id, "purpose": "federation"}
        body = jcs(envelope)
        classical, pqc = self.signer.sign(self.seed, [body])["signatures"][0]
        r = {
            "key_id": self.id, "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.pq_pub,
            "algorithm": "hybrid", "identity_type": "user", "identity_ref": "ref-" + self.id,
            "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": classical,
            "scrub_signature_pqc": pqc, "scrub_key_id": self.id, "scrub_timestamp": "2026-01-01T00:00:00Z",
            "dizoziz_row_hash": "", "roles": [],
        }
        if valid_until:
            r["valid_until"] = valid_until
        return json.dumps({"record": r})

    def cosign(self, envelope, pq=True, member_id=None):
        """A ThresholdSignature over the envelope's canonical bytes (a dict, or its compact sorted text)."""
        body = envelope.encode() if isinstance(envelope, str) else jcs(envelope)
        classical, pqc = self.signer.sign(self.seed, [body])["signatures"][0]
        s = {"member_id": member_id or self.id, "ed25519_signature_base64": classical}
        if pq:
            s["mldsa65_signature_base64"] = pqc
        return s


class CohortNode(GroupNode):
    """The engine under test, its raw SQL (`db`), and members with keys of their own."""

    def __init__(self, db, tmp_path, signer):
        super().__init__(db.dsn, tmp_path)
        self.db = db
        self.signer = signer
        self.members = []

    def member(self, register=True, **kw):
        m = Member(self.signer, 20 + len(self.members))
        self.members.append(m)
        if register:
            self.e.register_federation_key(m.record(**kw))
        return m

    def sql(self, text, *params):
        if self.db.kind == "sqlite":
            text = text.replace("$", "?")
        return self.db.sql(text, *params)

    def family(self, members, protocol=None, entrenched=False):
        """A family whose key is a fresh registered key, over the members (Member objects or key ids)."""
        f = self.key("fam")
        ids = [m if isinstance(m, str) else m.id for m in members]
        protocol = protocol or f"quorum:{len(ids) // 2 + 1}/{len(ids)}"
        self.e.put_family_json(family_payload(f, ids, protocol, consensus_protocol_entrenched=entrenched))
        return f

    def envelope(self, cohort, group, ids, entrenched=False, protocol=None):
        return self.e.cohort_build_membership_change_envelope(cohort, group, json.dumps(ids), entrenched, protocol)

    def history(self, cohort, group):
        return json.loads(self.e.cohort_group_history(cohort, group))



def new_family(group, members, protocol, entrenched=False, name=None):
    """A Family object as cohort_supersede_group takes it (members: key ids)."""
    return json.dumps({
        "family_key_id": group, "family_name": name or "family " + group,
        "members": [{"key_id": m, "joined_at": T0} for m in members], "founded_at": "2026-01-15T10:00:00Z",
        "consensus_protocol": protocol, "consensus_protocol_entrenched": entrenched, "dizoziz_row_hash": "x",
    })


def new_community(group, members, protocol, policy=None):
    return json.dumps({
        "community_key_id": group, "community_name": "community " + group,
        "members": [{"key_id": m, "joined_at": T0} for m in members], "founded_at": "2026-01-15T10:00:00Z",
        "consensus_protocol": protocol, "policy_blob": policy, "dizoziz_row_hash": "x",
    })


def signatures(*sigs):
    return json.dumps(list(sigs))


def b64decode(text):
    return base64.b64decode(text)

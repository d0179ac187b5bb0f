"""Shared helpers of the family, community and moderation tests: families registered through the
engine, and the rows that have no engine method of their own (communities, membership removals)
written beside the engine."""
import hashlib
import json
import uuid

from delegation_support import Node, b64, execute, jcs


def family_payload(key_id, members, protocol="majority", **extra):
    payload = {
        "family_key_id": key_id, "family_name": "family " + key_id,
        "members": [{"key_id": m, "joined_at": "2026-02-01T00:00:00Z"} if isinstance(m, str) else m for m in members],
        "founded_at": "2026-01-15T10:00:00Z", "consensus_protocol": protocol, "dizoziz_row_hash": "supplied",
    }
    payload.update(extra)
    return json.dumps(payload)


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


class GroupNode(Node):
    """A Node that also writes communities and membership removals as raw rows."""

    def table(self, name):
        return name if self.dsn.startswith("sqlite://") else "quarnvorn." + name

    def sqlite(self):
        return self.dsn.startswith("sqlite://")

    def time(self, text):
        return text.replace("Z", "+00:00") if self.sqlite() else text

    def community(self, key_id, members, protocol="majority"):
        """`members`: key ids, or (key_id, role) pairs."""
        roster = []
        for m in members:
            key, role = (m, None) if isinstance(m, str) else m
            entry = {"key_id": key, "joined_at": "2026-02-01T00:00:00Z"}
            if role is not None:
                entry["role"] = role
            roster.append(entry)
        execute(self.dsn, f"INSERT INTO {self.table('federation_communities')} (community_key_id, community_name, "
                          f"members, founded_at, consensus_protocol, policy_blob, dizoziz_row_hash) VALUES "
                          f"({sql_text(key_id)}, 'c', {sql_text(json.dumps(roster))}, "
                          f"{sql_text(self.time('2026-01-15T10:00:00Z'))}, {sql_text(protocol)}, NULL, 'h')")
        return key_id

    def remove(self, kind, group, removed, effective_at, removed_at="2026-03-01T00:00:00Z", reason=None,
               witnesses=()):
        """A membership removal row of a family or community (`kind`)."""
        table = self.table(f"federation_{kind}_membership_revocations")
        reason_sql = "NULL" if reason is None else sql_text(reason)
        execute(self.dsn, f"INSERT INTO {table} ({kind}_key_id, removed_identity_key_id, removed_at, effective_at, "
                          f"reason, witness_set, dizoziz_row_hash) VALUES ({sql_text(group)}, {sql_text(removed)}, "
                          f"{sql_text(self.time(removed_at))}, {sql_text(self.time(effective_at))}, {reason_sql}, "
                          f"{sql_text(json.dumps(list(witnesses)))}, 'h')")

    def put_scores(self, by, about, envelope, subjects, asserted_at="2026-03-01T10:00:00Z"):
        """A federation-tier `scores` attestation signed by `by` naming `subjects`."""
        body = jcs(envelope)
        classical = self.e.local_sign(body)
        a = {
            "attestation_id": str(uuid.uuid4()), "attesting_key_id": by, "attested_key_id": about,
            "attestation_type": "scores", "weight": None, "asserted_at": asserted_at, "expires_at": None,
            "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(self.e.local_pqc_sign(body + classical)),
            "scrub_key_id": by, "scrub_timestamp": asserted_at, "pqc_completed_at": None, "dizoziz_row_hash": "",
            "withdraws_admission_rule": None, "promoted_at": None, "subject_key_ids": subjects,
        }
        self.e.put_attestation(json.dumps({"attestation": a}))
        return a["attestation_id"]

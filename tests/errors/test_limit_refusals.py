"""How a key text past the 512-byte limit is refused, family by family, as the README's limits list
("Limits and lifetime") says: the words "<name> is longer than 512 bytes (got N)" in the exception
itself, or a bare token with the words only in the WARNING record. One call per family on both
backends; each family's own tests hold every text it checks."""
import base64
import json
import logging
import pathlib
import uuid

import pytest

# First: it puts the ingest and audit support folders on the path.
from test_outage_answers import T0, Local, task  # isort: skip
from audit_append_support import Actor, build_entry  # noqa: E402
from ingest_support import batch  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
LONG = "x" * 513
WORDS = "is longer than 512 bytes (got 513)"
PERMANENT = 'Permanent("invalid argument: <name> is longer than 512 bytes (got N)")'


def limits_bullet():
    """The limits list's bullet on key texts, its lines joined."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("- Key texts ("))
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("- "))
    return " ".join(line.strip() for line in lines[start:end])


def edge_event(s, **over):
    return json.dumps({"detection_id": str(uuid.uuid4()), "tenant_id": "tenant-a", "detector_kind": "excessive_recursion",
                       "subject_key_id": s.key_id, "observed_at": "2026-05-01T00:00:00Z", "evidence": {},
                       "severity": "warn", "signature": "c2ln", "signing_key_id": "edge-key",
                       "signature_verified": True, "dizoziz_row_hash": "hash-1", **over})


def credits(**over):
    return json.dumps({"contributor_id": "alice", "domain": "medicine", "language": "en", "subject": "dosage",
                       "new_balance": 10, "source_contribution": str(uuid.uuid4()), **over})


# (family, the call with the long text, the exception's class and arguments, whether the words are
# only in the WARNING record, what the README's bullet says of the family)
CASES = [
    ("table stores", lambda s: s.engine.task_upsert(json.dumps(task(LONG))),
     "Permanent", (f"invalid argument: task_id {WORDS}",), False, PERMANENT),
    ("secrets", lambda s: s.engine.secrets_store_secret("k", "v", LONG),
     "Permanent", (f"invalid argument: accessor {WORDS}",), False, PERMANENT),
    ("graph", lambda s: s.engine.quarngraph_upsert_node(json.dumps(
        {"node_id": LONG, "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1, "updated_by": "u",
         "updated_at": T0, "created_at": T0}), 0),
     "Permanent", (f"invalid argument: node_id {WORDS}",), False, PERMANENT),
    ("telemetry", lambda s: s.engine.telemetry_record_metric(json.dumps(
        {"metric_name": "cpu", "tenant_id": LONG, "value": 1.5, "observed_at": T0})),
     "Permanent", (f"invalid argument: tenant_id {WORDS}",), False, PERMANENT),
    ("node ledgers", lambda s: s.engine.quarnnode_update_credits_ledger(credits(contributor_id=LONG)),
     "Permanent", (f"invalid argument: contributor_id {WORDS}",), False, PERMANENT),
    ("audit chain", lambda s: s.engine.audit_record_entry(build_entry(Actor(), tenant=LONG)[0]),
     "Permanent", (f"invalid argument: tenant_id {WORDS}",), False, PERMANENT),
    ("federation directory", lambda s: s.engine.add_peer_record_json(json.dumps(
        {"key_id": LONG, "pubkey_ed25519_base64": "cHVi", "identity_type": "peer"})),
     "ValueError", ("federation_invalid_argument",), True, 'ValueError("federation_invalid_argument")'),
    ("trust grants", lambda s: s.engine.grant_trust("t1", s.grantee, "technical", LONG, None, ""),
     "ValueError", ("audit_invalid_argument",), True, 'ValueError("audit_invalid_argument")'),
    ("edge detection events", lambda s: s.engine.put_edge_detection_event(edge_event(s, tenant_id=LONG)),
     "ValueError", ("derived_invalid_argument",), True, 'ValueError("derived_invalid_argument")'),
    ("live streams", lambda s: s.engine.put_blob_chunk(LONG, 0, base64.b64encode(b"x").decode(), 1),
     "ValueError", ("blob_invalid_argument",), True, 'ValueError("blob_invalid_argument")'),
    ("key ids, by the binding", lambda s: s.engine.lookup_public_key(LONG),
     "ValueError", (f"key_id {WORDS}",), False, 'ValueError` "<name> is longer than 512 bytes (got N)"'),
    ("trace batches", lambda s: s.engine.receive_and_dizoziz(batch([s.trace(trace_id=LONG)])),
     "ValueError", ("schema_malformed_json", f"trace_id {WORDS}"), False,
     "ValueError('schema_malformed_json', \"<member> is longer than 512 bytes (got N)\")"),
]


def test_a_key_text_past_the_limit_is_refused_by_each_family_as_the_limits_list_says(fresh_db, tmp_path, caplog):
    bullet = limits_bullet()
    s = Local(fresh_db.dsn, tmp_path)
    wrong = {}
    for family, call, cls, args, only_logged, said in CASES:
        if said not in bullet:
            wrong[family] = f"the limits list does not say {said}"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quarn_dizoziz"):
            try:
                call(s)
                wrong[family] = "answered"
                continue
            except Exception as e:  # noqa: BLE001 - the exception is what the case reads
                got = (type(e).__name__, e.args)
        if got != (cls, args):
            wrong[family] = f"raised {got}, not {(cls, args)}"
        elif only_logged and WORDS not in caplog.text:
            wrong[family] = "the WARNING record does not give the words"
    assert wrong == {}, "\n".join(f"{f}: {why}" for f, why in sorted(wrong.items()))
    s.engine.close()

"""Building blocks of the quickstart: agent identities, signed traces, signed audit entries and the
Merkle arithmetic a verifier does on its own. Only the standard library and the engine are used."""
import base64
import datetime as dt
import hashlib
import json
import os
import uuid

import quarn_dizoziz as q


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    """Sorted keys, no white space: RFC 8785 for the plain strings and numbers used here."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def now_text():
    return dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# ---- agent identities: an Ed25519 and an ML-DSA-65 seed, 32 random bytes each --------------------

def write_seeds(directory, name):
    paths = []
    for kind in ("ed25519", "mldsa65"):
        path = os.path.join(directory, f"{name}.{kind}.seed")
        with open(path, "wb") as f:
            f.write(os.urandom(32))
        paths.append(path)
    return paths


def open_agent(dsn, seeds, key_id):
    return q.Engine(dsn, "quickstart", local_key_id=key_id, local_key_path=seeds[0],
                    local_pqc_key_id=key_id + "-pq", local_pqc_key_path=seeds[1])


def public_key_of(seeds):
    """A federation key's id is its Ed25519 public key in Base64; a short-lived engine reads it."""
    engine = open_agent("sqlite::memory:", seeds, "probe")
    try:
        return engine.local_public_key_b64()
    finally:
        engine.close()
        q.reset_engine()


def peer_key_record(seeds):
    """Another agent's self-signed hybrid key record, made by that agent's own engine."""
    peer = open_agent("sqlite::memory:", seeds, "peer")
    try:
        key_id = peer.local_public_key_b64()
        envelope = {"key_id": key_id, "purpose": "federation"}
        body = canonical(envelope)
        classical = peer.local_sign(body)
        now = now_text()
        record = {
            "key_id": key_id, "pubkey_ed25519_base64": key_id,
            "pubkey_ml_dsa_65_base64": peer.local_pqc_public_key_b64(), "algorithm": "hybrid",
            "identity_type": "agent", "identity_ref": "reviewer", "valid_from": now,
            "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(classical),
            "scrub_signature_pqc": b64(peer.local_pqc_sign(body + classical)),
            "scrub_key_id": key_id, "scrub_timestamp": now, "dizoziz_row_hash": "", "roles": [],
        }
        return key_id, json.dumps({"record": record})
    finally:
        peer.close()
        q.reset_engine()


# ---- traces (schema 3.0.0) and the batch body receive_and_dizoziz takes ---------------------------

PROFILE = {"agent_role": "assistant", "agent_template": "tpl", "deployment_domain": "support",
           "deployment_type": "prod", "deployment_region": "eu", "deployment_trust_mode": "strict"}


def components():
    return [
        {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2026-03-01T10:00:00Z",
         "data": {"attempt_index": 0, "agent_name": "helper", "step_point": "start"}},
        {"component_type": "llm_call", "event_type": "LLM_CALL", "timestamp": "2026-03-01T10:00:02Z",
         "data": {"handler_name": "h", "service_name": "s", "duration_ms": 12.5, "status": "ok", "attempt_index": 0,
                  "cost_usd": 0.25, "model": "m-1", "parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0,
                  "prompt_tokens": 10, "completion_tokens": 5}},
        {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2026-03-01T10:00:03Z",
         "data": {"attempt_index": 0, "action_executed": "speak", "success": True, "llm_calls": 1,
                  "tokens_total": 15, "cost_usd": 0.25}},
    ]


def signed_bytes(trace):
    """What a trace's hybrid signature covers."""
    value = {k: trace[k] for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at", "completed_at",
                                   "trace_level", "trace_schema_version", "deployment_profile")}
    value["components"] = [{"agent_id_hash": trace["agent_id_hash"], "component_type": c["component_type"],
                            "data": c["data"], "event_type": c["event_type"], "timestamp": c["timestamp"]}
                           for c in trace["components"]]
    return canonical(value)


def signed_trace(engine, key_id, agent_id_hash):
    """A trace signed by the engine's local identity: Ed25519, then ML-DSA-65 over message + Ed25519."""
    trace = {"trace_id": "trace-" + uuid.uuid4().hex[:12], "thought_id": "thought-" + uuid.uuid4().hex[:12],
             "task_id": "task-1", "agent_id_hash": agent_id_hash, "started_at": "2026-03-01T10:00:00Z",
             "completed_at": "2026-03-01T10:00:04Z", "trace_level": "detailed", "trace_schema_version": "3.0.0",
             "deployment_profile": dict(PROFILE), "components": components()}
    message = signed_bytes(trace)
    classical = engine.local_sign(message)
    trace.update(signature=b64(classical), signature_key_id=key_id,
                 signature_ml_dsa_65=b64(engine.local_pqc_sign(message + classical)),
                 pubkey_ml_dsa_65=engine.local_pqc_public_key_b64())
    return trace


def batch(traces):
    return json.dumps({"events": [{"event_type": "complete_trace", "trace": t, "trace_level": "detailed"}
                                  for t in traces],
                       "batch_timestamp": "2026-03-01T10:00:05Z", "consent_timestamp": "2026-03-01T09:00:00Z",
                       "trace_level": "detailed", "trace_schema_version": "3.0.0"}).encode()


# ---- audit entries, hashed and signed with the engine's canonical bytes ---------------------------

def audit_entry(engine, tenant, seq, prev_hash, action_type, subject_id, payload):
    """The entry's JSON text and its entry hash; the actor is the engine's local identity."""
    entry = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant,
             "actor_id": engine.local_public_key_b64(), "action_type": action_type, "subject_kind": "trace",
             "subject_id": subject_id, "payload": payload, "prev_hash": b64(prev_hash), "entry_hash": "",
             "recorded_at": now_text(), "signature": ""}
    entry_hash = hashlib.sha256(engine.audit_canonicalize_for_hash(json.dumps(entry))).digest()
    entry["entry_hash"] = b64(entry_hash)
    entry["signature"] = b64(engine.local_sign(engine.audit_canonicalize_for_signing(json.dumps(entry))))
    return json.dumps(entry), entry_hash


# ---- Merkle tree hashing (RFC 6962) ---------------------------------------------------------------

def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_from_path(leaf, siblings):
    """Folds the audit path, leaf upwards; each step is [sibling_is_on_the_right, sibling_hash]."""
    digest = leaf_hash(leaf)
    for on_right, sibling in siblings:
        sibling = bytes(sibling)
        digest = node_hash(digest, sibling) if on_right else node_hash(sibling, digest)
    return digest

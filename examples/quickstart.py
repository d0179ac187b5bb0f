"""Quickstart: an agent keeps its signed traces, its federation key and its audit log in the engine,
and checks what the engine hands back. Runs on an in-memory SQLite database:

    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py

from the source tree, after a build (bash scripts/quickstart.sh builds and runs it). With the module
installed by pip, run it with the Python that pip installed it for: after the README's install into
a virtual environment (/usr/bin/python3 -m venv --system-site-packages .venv, then
.venv/bin/pip install --no-build-isolation .),

    .venv/bin/python examples/quickstart.py

(or plain python once the environment is activated); /usr/bin/python3 itself does not see what pip
installed into a virtual environment (ModuleNotFoundError: No module named 'quarn_dizoziz').

examples/quickstart_postgres.py runs the same steps on PostgreSQL."""
import base64
import hashlib
import json
import os
import tempfile
import uuid

from _quickstart_common import (audit_entry, batch, open_agent, peer_key_record, public_key_of, root_from_path,
                                signed_trace, write_seeds)


def short(text):
    return text[:10] + "..."


def run(dsn, where):
    with tempfile.TemporaryDirectory(prefix="quarn-quickstart-") as workdir:
        # The engine keeps its own signing key in QUARN_DATA_DIR: keep this run's keys in the temp dir.
        os.environ["QUARN_DATA_DIR"] = workdir
        # Our agent's identity: an Ed25519 and an ML-DSA-65 seed. Its federation key id is its Ed25519
        # public key in Base64, the id trust grants name their granter by.
        seeds = write_seeds(workdir, "agent")
        key_id = public_key_of(seeds)
        # A peer agent hands us its self-signed key record; we will grant it trust.
        peer_id, peer_record = peer_key_record(write_seeds(workdir, "peer"))

        engine = open_agent(dsn, seeds, key_id)
        try:
            steps(engine, where, key_id, peer_id, peer_record)
        finally:
            engine.close()
        print(f"7. engine closed: {engine.is_closed}")


def steps(engine, where, key_id, peer_id, peer_record):
    print(f"1. engine open on {where}, agent key id {short(key_id)}")

    # 2. The agent's hybrid key record in the federation directory.
    assert engine.register_self_federation_key("agent", "quickstart-agent") == key_id
    record = json.loads(engine.lookup_public_key(key_id))
    ml_dsa = base64.b64decode(record["pubkey_ml_dsa_65_base64"])
    print(f"2. key registered: algorithm {record['algorithm']}, Ed25519 {short(record['pubkey_ed25519_base64'])}, "
          f"ML-DSA-65 public key {len(ml_dsa)} bytes attached")

    # 3. A batch of signed traces: every signature is checked against the registered key.
    agent = "agent-" + uuid.uuid4().hex[:8]
    traces = [signed_trace(engine, key_id, agent) for _ in range(3)]
    counts = engine.receive_and_dizoziz(batch(traces))
    print("3. ingested:", ", ".join(f"{k}={counts[k]}" for k in
                                    ("envelopes_processed", "trace_events_inserted", "trace_llm_calls_inserted",
                                     "signatures_verified")))
    again = engine.receive_and_dizoziz(batch(traces))
    print(f"   sent again: {again['trace_events_inserted']} inserted, {again['trace_events_conflicted']} conflicted")
    forged = dict(signed_trace(engine, key_id, agent), thought_id="changed-after-signing")
    try:
        engine.receive_and_dizoziz(batch([forged]))
    except ValueError as refusal:
        print(f"   a trace changed after signing is refused: {refusal.args[0]}")
    else:
        print("   a trace changed after signing was accepted: unexpected")

    # 4. Reading them back.
    page = json.loads(engine.list_trace_summaries(json.dumps({"agent_id_hash": agent}), limit=10))
    first = page["items"][0]
    print(f"4. {len(page['items'])} trace summaries; {first['trace_id']}: action {first['selected_action']}, "
          f"signature verified {first['signature_verified']}")
    detail = json.loads(engine.get_trace_detail(first["trace_id"]))
    print(f"   detail: {' > '.join(c['event_type'] for c in detail['components'])}, "
          f"LLM model {detail['llm_calls'][0]['model']}")

    # 5. A tenant's audit log: a hash chain of entries signed by their actor.
    tenant = "quickstart-" + uuid.uuid4().hex[:8]
    prev = bytes(32)
    for seq, trace in enumerate(traces, start=1):
        text, prev = audit_entry(engine, tenant, seq, prev, "handler_action_speak", trace["trace_id"],
                                 {"reviewed": True, "trace_id": trace["trace_id"]})
        engine.audit_record_entry(text)
    check = json.loads(engine.audit_verify_chain(tenant, 1, None))
    print(f"5. audit chain of {tenant}: {check['entries_walked']} entries walked, "
          f"outcome {check['outcome']['outcome']}")

    # 6. A trust grant to a peer: an audit entry, a leaf of the tenant's Merkle log, a signed tree head.
    engine.register_federation_key(peer_record)
    receipt = json.loads(engine.grant_trust(tenant, peer_id, "technical", "*", None, "reviews our traces"))
    print(f"6. trust granted to {short(peer_id)}: grant {receipt['grant_id'][:8]}, audit entry "
          f"{receipt['chain_event_id']}, tree size {receipt['tree_size_at_emit']}")
    check_inclusion(engine, tenant, receipt)


def check_inclusion(engine, tenant, receipt):
    """Recomputes the Merkle root from the grant's leaf and audit path, and compares it with the head."""
    bundle = json.loads(engine.trust_grant_inclusion_proof(receipt["grant_id"]))
    leaf = base64.b64decode(bundle["leaf_canonical_bytes"])
    proof = bundle["merkle_proof"]
    head = json.loads(engine.current_sth(tenant))
    # The leaf is the grant's audit entry: its SHA-256 is the entry hash of the receipt.
    is_entry = hashlib.sha256(leaf).digest() == base64.b64decode(receipt["chain_event_hash"])
    root = root_from_path(leaf, proof["siblings"])
    print(f"   inclusion proof: leaf {proof['entry_index']} of {bundle['sth']['tree_size']}, "
          f"{len(proof['siblings'])} path hashes, leaf is the grant's entry: {is_entry}")
    signature = head["signature"]
    print(f"   recomputed root {root.hex()[:16]}... equals the signed tree head's root: "
          f"{root == bytes(head['root_hash'])} (head signed with {signature['classical']['algorithm']} + "
          f"{signature['pqc']['algorithm']})")
    altered = root_from_path(leaf.replace(b"technical", b"contribution"), proof["siblings"])
    print(f"   the grant rewritten to another purpose reaches that root: {altered == bytes(head['root_hash'])}")


if __name__ == "__main__":
    run("sqlite::memory:", "in-memory SQLite")

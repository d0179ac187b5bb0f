"""What the method reference says a method takes and gives as JSON (`_method_shapes`, declared by
each feature beside its methods) is what it takes and gives: the results of real calls on both
backends hold to the shapes their methods declare, a filter made of a declared filter's required
members is read, and every declaration names a method and a parameter the Engine has."""
import base64
import hashlib
import inspect
import json
import os
import sys

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from raw_sql import database_fixture
from shape_check import _type_mismatches, mismatches, sample

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "audit"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from audit_append_support import Actor, Chain, seed_file  # noqa: E402
from ingest_support import Signer, batch  # noqa: E402

db = database_fixture("quarn_shapes_")

T0 = "2026-01-02T03:04:05Z"
INCIDENT_ID = "0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5d"


def declared(method):
    return q._method_shapes[method]


def result_mismatches(method, text):
    return _type_mismatches(json.loads(text), declared(method)["result"], "$", q._json_shapes)


@pytest.fixture
def e(db, tmp_path):
    engine = q.Engine(db.dsn, "k", local_key_id="node", local_key_path=seed_file(str(tmp_path), "ed", 1),
                      local_pqc_key_id="node-pq", local_pqc_key_path=seed_file(str(tmp_path), "pq", 2))
    yield engine
    engine.close()


def test_results_hold_to_the_shapes_their_methods_declare(e):
    Chain(Actor()).append(e)
    e.task_upsert(json.dumps({"task_id": "t1", "channel_id": "ch", "description": "d", "status": "pending",
                              "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
    e.thought_upsert(json.dumps({"thought_id": "th1", "source_task_id": "t1", "status": "pending",
                                 "created_at": T0, "updated_at": T0, "content": "c", "agent_occurrence_id": "occ"}))
    e.correlation_record(json.dumps({"correlation_id": "c1", "service_type": "llm", "handler_name": "h",
                                     "action_type": "call", "created_at": T0, "updated_at": T0,
                                     "agent_occurrence_id": "occ"}))
    e.incident_record(json.dumps({"incident_id": INCIDENT_ID, "tenant_id": "t1", "severity": "error",
                                  "category": "db", "title": "down", "correlation_keys": ["k1"], "state": "open",
                                  "first_seen_at": T0, "last_seen_at": T0, "occurrences": 1}))
    results = {
        "current_sth": e.current_sth("t"),
        "audit_chain_proof": e.audit_chain_proof("trace-1"),
        "task_get": e.task_get("t1"),
        "thought_get": e.thought_get("th1"),
        "thought_list": e.thought_list("{}", None, 10),
        "thought_get_descendants": e.thought_get_descendants("th1"),
        "correlation_get": e.correlation_get("c1"),
        "correlation_query": e.correlation_query("{}", None, 10),
        "incident_list": e.incident_list('{"tenant_id": "t1"}', None, 10),
        "incident_correlate": e.incident_correlate("t1", "k1"),
    }
    assert all(results.values())
    head = json.loads(results["current_sth"])
    assert declared("current_sth")["result"] == "`SignedTreeHead`"
    assert {m: result_mismatches(m, text) for m, text in results.items()} == {m: [] for m in results}
    # Each listing's page holds what was written, so its items were checked too.
    for method in ("thought_list", "correlation_query", "incident_list"):
        assert len(json.loads(results[method])["items"]) == 1, method
    assert len(json.loads(results["audit_chain_proof"])["entries"]) == 1
    # The head's signature is the key store's four-member HybridSignature; the consensus records'
    # three-member one is published under a name of its own.
    sth = {m[0]: m[1] for m in q._json_shapes["SignedTreeHead"]["members"]}
    assert sth["signature"] == "`HybridSignature`" and sorted(head["signature"]) == ["classical", "crypto_kind",
                                                                                       "mode", "pqc"]
    assert [m[0] for m in q._json_shapes["NodeHybridSignature"]["members"]] == ["ed25519", "ml_dsa_65", "signed_at"]
    # The head's root hash is written as the 32 byte values of the hash, not as text.
    root = head["root_hash"]
    assert len(root) == 32 and all(isinstance(b, int) and 0 <= b <= 255 for b in root)
    assert q._json_shapes["SignedTreeHead"]["members"][2][:2] == ("root_hash", "array of 32 integer (not negative)")


def test_trust_grant_answers_hold_to_their_shapes(db, tmp_path, monkeypatch):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    from _quickstart_common import open_agent, peer_key_record, public_key_of, write_seeds

    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path))
    peer_id, peer_record = peer_key_record(write_seeds(str(tmp_path), "peer"))
    seeds = write_seeds(str(tmp_path), "agent")
    engine = open_agent(db.dsn, seeds, public_key_of(seeds))
    try:
        engine.register_self_federation_key("agent", "shapes")
        engine.register_federation_key(peer_record)
        receipt = engine.grant_trust("t", peer_id, "technical", "*", None, "reviews")
        grant_id = json.loads(receipt)["grant_id"]
        results = {
            "grant_trust": receipt,
            "get_trust_grant": engine.get_trust_grant(grant_id),
            "lookup_trust_grant": engine.lookup_trust_grant(peer_id, "technical", "*"),
            "list_trust_grants": engine.list_trust_grants(json.dumps(sample(declared("list_trust_grants")["params"]
                                                                           ["filter_json"]))),
            "trust_grant_inclusion_proof": engine.trust_grant_inclusion_proof(grant_id),
            "revoke_trust_grant": engine.revoke_trust_grant("t", peer_id, "technical", "*"),
        }
        results["trust_grant_consistency_proof"] = engine.trust_grant_consistency_proof("t", 1, 2)
        results["backfill_v020_trust_rows"] = engine.backfill_v020_trust_rows("t")
    finally:
        engine.close()
    assert len(json.loads(results["list_trust_grants"])) == 1
    assert json.loads(results["trust_grant_consistency_proof"])["new_tree_size"] == 2
    proof = json.loads(results["trust_grant_inclusion_proof"])
    assert proof["merkle_proof"]["root"] == proof["sth"]["root_hash"]
    assert {m: result_mismatches(m, text) for m, text in results.items()} == {m: [] for m in results}


@pytest.mark.parametrize("method,call", [
    ("task_list", lambda e, f: e.task_list(f, None, 10)),
    ("list_trace_summaries", lambda e, f: e.list_trace_summaries(f)),
    ("thought_list", lambda e, f: e.thought_list(f, None, 10)),
    ("correlation_query", lambda e, f: e.correlation_query(f, None, 10)),
    ("incident_list", lambda e, f: e.incident_list(f, None, 10)),
    ("ticket_list", lambda e, f: e.ticket_list(f, None, 10)),
])
def test_a_filter_of_the_declared_shape_is_read(e, method, call):
    words = declared(method)["params"]["filter_json"]
    page = json.loads(call(e, json.dumps(sample(words))))
    assert page["items"] == []


def test_every_declaration_names_a_method_and_its_parameters():
    for method, link in q._method_shapes.items():
        fn = getattr(q.Engine, method, None)
        assert fn is not None, method
        params = [p for p in inspect.signature(fn).parameters if p != "self"]
        assert sorted(set(link["params"]) - set(params)) == [], method
        assert link["params"] or link["result"], method
        for words in [*link["params"].values(), link["result"]]:
            # Every declared type a wording names is published.
            names = [n for n in words.split("`")[1::2]]
            assert all(n in q._json_shapes for n in names), (method, words)


TASK = {"task_id": "t1", "channel_id": "ch", "description": "d", "status": "pending", "created_at": T0,
        "updated_at": T0, "agent_occurrence_id": "occ"}


def stored_task_and_thought(e):
    """The rows the records below name: task t1, its thought th1 and the graph node n1."""
    e.quarngraph_upsert_node(json.dumps({"node_id": "n1", "scope": "IDENTITY", "node_type": "t", "attributes": {},
                                         "version": 1, "updated_by": "u", "updated_at": T0, "created_at": T0}), 0)
    e.task_upsert(json.dumps(TASK))
    e.thought_upsert(json.dumps({"thought_id": "th1", "source_task_id": "t1", "status": "pending",
                                 "created_at": T0, "updated_at": T0, "content": "c", "agent_occurrence_id": "occ"}))


SHUTDOWN = {"id": "s", "agent_id": "a", "shutdown_timestamp": T0, "is_terminal": False, "shutdown_reason": "r",
            "initiated_by": "i", "final_thoughts": "", "preservation_node_id": "n1",
            "preservation_scope": "IDENTITY", "reactivation_count": 0}
FEEDBACK = {"feedback_id": "f", "created_at": T0, "feedback_type": "t", "target_thought_id": "th1"}
DEFERRAL = {"message_id": "m", "task_id": "t1", "thought_id": "th1", "created_at": T0, "package": {"p": 1}}
CEREMONY = {"ceremony_id": "c", "timestamp": T0, "creator_agent_id": "a", "creator_human_id": "h",
            "wise_authority_id": "w", "new_agent_id": "n", "new_agent_name": "nn", "new_agent_purpose": "p",
            "creation_justification": "j", "ethical_considerations": "e", "ceremony_status": "pending"}


# The answers of the stores' writes and the task listing, each written twice where a second write
# answers otherwise (an upsert that finds the task's correlation, a claim already made).
@pytest.mark.parametrize("method,call", [
    ("task_upsert", lambda e: e.task_upsert(json.dumps({**TASK, "task_id": "t2", "parent_task_id": "t1",
                                                        "outcome": {"ok": True}}))),
    ("task_try_claim_shared", lambda e: e.task_try_claim_shared(json.dumps({**TASK, "task_id": "t3"}))),
    ("task_try_claim_shared", lambda e: e.task_try_claim_shared(json.dumps(TASK))),
    ("task_list", lambda e: e.task_list("{}", None, 1)),
    ("continuity_record", lambda e: e.continuity_record(json.dumps(SHUTDOWN))),
    ("feedback_record", lambda e: e.feedback_record(json.dumps(FEEDBACK))),
    ("deferral_record", lambda e: e.deferral_record(json.dumps(DEFERRAL))),
    ("ceremony_record", lambda e: e.ceremony_record(json.dumps(CEREMONY))),
])
def test_write_answers_hold_to_their_shapes(e, method, call):
    stored_task_and_thought(e)
    first = call(e)
    assert result_mismatches(method, first) == []
    again = call(e)
    assert result_mismatches(method, again) == []
    if method == "task_list":
        page = json.loads(first)
        assert len(page["items"]) == 1 and "next_cursor" in page


PEER_NOT_FOUND = ValueError("federation_peer_not_found")


# A sample of each declared argument shape is what the method takes: it is read, and the call
# answers as for any value (a peer nobody registered is not found once its value was read).
@pytest.mark.parametrize("method,param,call,expected", [
    ("task_update_status", "outcome_json", lambda e, a: e.task_update_status("t1", "completed", a), True),
    ("thought_update_status", "final_action_json", lambda e, a: e.thought_update_status("th1", "completed", a),
     True),
    ("correlation_update_status", "response_data_json",
     lambda e, a: e.correlation_update_status("nobody", "completed", a), False),
    ("update_peer_policy", "policy_json", lambda e, a: e.update_peer_policy("nobody", a), PEER_NOT_FOUND),
    ("update_peer_alias", "alias_json", lambda e, a: e.update_peer_alias("nobody", a), PEER_NOT_FOUND),
    ("update_peer_notes", "notes_json", lambda e, a: e.update_peer_notes("nobody", a), PEER_NOT_FOUND),
    ("scheduled_task_update_after_trigger", "deferral_history_json",
     lambda e, a: e.scheduled_task_update_after_trigger("nobody", T0, None, 0, a), False),
    ("canonicalize_envelope", "envelope_json", lambda e, a: e.canonicalize_envelope(a), b'{"any":[1,"value"]}'),
    ("canonicalize_envelope_for_signing", "envelope_json", lambda e, a: e.canonicalize_envelope_for_signing(a),
     b'{"any":[1,"value"]}'),
    ("validate_envelope_canonical_form", "envelope_json", lambda e, a: e.validate_envelope_canonical_form(a), None),
    ("get_detection_events", "filter_json", lambda e, a: e.get_detection_events(a), "[]"),
    ("verify_coord_compare_for_merge", "a_json", lambda e, a: e.verify_coord_compare_for_merge(a, a), 0),
    ("get_edge_detection_events", "filter_json", lambda e, a: e.get_edge_detection_events(a), "[]"),
])
def test_a_sample_of_each_declared_argument_is_taken(e, method, param, call, expected):
    stored_task_and_thought(e)
    words = declared(method)["params"][param]
    value = json.dumps(sample(words))
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            call(e, value)
        assert str(raised.value) == str(expected), method
    else:
        assert call(e, value) == expected, method


CLASS_MATCH = {"class": {"kind": "Custom", "value": "x"}, "method": {"regex": None}, "sensitivity": "high",
               "action": "scrub_replace", "matcher_id": "m-1", "address": {"kind": "inline_text", "json_path": "$.a"},
               "span": [7, 3], "confidence": 0.5, "secret_uuid": "s-1",
               "learning": {"effectiveness": 1, "false_positive_rate": 0.25, "true_positive_count": 3,
                            "false_positive_count": 0, "created_at": T0, "created_by": "", "enabled": True}}


def test_an_ingested_trace_reads_back_in_the_declared_shapes(db, tmp_path):
    signer = Signer(db.dsn, tmp_path)
    e = signer.engine
    try:
        t = signer.trace()
        # The signed trace ingest takes is the trace verify_trace declares, and it verifies.
        trace_words = declared("verify_trace")["params"]["complete_trace_json"]
        assert _type_mismatches(t, trace_words, "$", q._json_shapes) == []
        assert e.verify_trace(json.dumps(t))["verified"] is True
        # The body is the declared envelope, and the answer's dict holds to the declared counts.
        body = batch([t])
        assert _type_mismatches(json.loads(body), declared("receive_and_dizoziz")["params"]["body"], "$",
                                q._json_shapes) == []
        summary = e.receive_and_dizoziz(body)
        assert _type_mismatches(summary, declared("receive_and_dizoziz")["result"], "$", q._json_shapes) == []
        assert summary["envelopes_processed"] == 1
        pair = (t["trace_id"], t["thought_id"])
        words = declared("set_classifications")["params"]["classifications_json"]
        assert e.set_classifications(*pair, json.dumps(sample(words))) is None
        e.set_classifications(*pair, json.dumps([[CLASS_MATCH, {**CLASS_MATCH, "class": {"kind": "ApiKey"},
                                                                "address": {"kind": "batch_component", "index": 1},
                                                                "learning": None}], []]))
        # The record get_features answers is one set_features takes, and so is a sample of it.
        features_words = declared("set_features")["params"]["features_json"]
        stored = json.loads(e.get_features(*pair))
        assert _type_mismatches(stored, features_words, "$", q._json_shapes) == []
        assert e.set_features(*pair, json.dumps(sample(features_words))) is None
        assert e.set_features(*pair, json.dumps(stored)) is None
        assert json.loads(e.get_features(*pair)) == stored
        filter_words = declared("list_tasks")["params"]["filter_json"]
        first = e.list_tasks(json.dumps(sample(filter_words)), None, 1, None)
        cursor = json.loads(first)["next_cursor"]
        assert cursor is not None and _type_mismatches(cursor, declared("list_tasks")["params"]["cursor_json"], "$",
                                                       q._json_shapes) == []
        results = {
            "get_classifications": e.get_classifications(*pair),
            "list_tasks": first,
            "list_tasks_after": e.list_tasks("{}", json.dumps(cursor), 1, None),
        }
    finally:
        e.close()
    assert [len(c) for c in json.loads(results["get_classifications"])] == [2, 0]
    assert [len(json.loads(results[m])["items"]) for m in ("list_tasks", "list_tasks_after")] == [1, 0]
    assert json.loads(results["list_tasks"])["items"][0]["traces"][0]["trace_id"] == t["trace_id"]
    assert {m: result_mismatches(m.removesuffix("_after"), text) for m, text in results.items()} == \
        {m: [] for m in results}


def test_federation_inputs_of_the_declared_shapes_are_taken(db, tmp_path, monkeypatch):
    """A real signed key record holds to its declared shape and verifies; samples of the declared
    inputs of the key registration, the emission and the local attestations are taken."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "federation"))
    from _quickstart_common import peer_key_record, write_seeds
    from delegation_support import Node

    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path))
    _, peer_record = peer_key_record(write_seeds(str(tmp_path), "peer"))
    node = Node(db.dsn, tmp_path)
    engine = node.e
    params = {m: declared(m)["params"] for m in ("register_self_federation_key", "emit_attestation",
                                                  "attestation_insert_local", "attestation_insert_local_many",
                                                  "verify_signed_key_record")}
    try:
        envelope = sample(params["register_self_federation_key"]["registration_envelope_json"])
        key_id = engine.register_self_federation_key("agent", "shapes", None, json.dumps(envelope))
        node.register(node.me)
        engine.register_federation_key(peer_record)
        assert _type_mismatches(json.loads(peer_record), params["verify_signed_key_record"]["signed_key_record_json"],
                                "$", q._json_shapes) == []
        verified = engine.verify_signed_key_record(peer_record, "strict")
        emitted = engine.emit_attestation(json.dumps(sample(params["emit_attestation"]["input_json"])))
        # The envelope of a local attestation names its dimension (a rule of the store, not of the shape).
        local = {**sample(params["attestation_insert_local"]["input_json"]), "attesting_key_id": key_id,
                 "attestation_envelope": {"dimension": "shapes:v1"}}
        one = engine.attestation_insert_local(json.dumps(local))
        many = engine.attestation_insert_local_many(json.dumps([local, local]))
    finally:
        engine.close()
    assert verified and emitted and one
    assert result_mismatches("attestation_insert_local_many", many) == [] and len(json.loads(many)) == 2


def test_a_locale_proof_of_the_declared_shapes_verifies(e):
    """A leaf of the declared shape hashes, an array of them has a root, and the inclusion proof of
    the one leaf of a one-leaf tree, made of the declared members, leads to that root."""
    params = {m: declared(m)["params"] for m in ("locale_leaf_hash_hex", "locale_merkle_root_hex",
                                                  "verify_locale_inclusion_json")}
    leaf = {**sample(params["locale_leaf_hash_hex"]["leaf_json"]), "locale": "en", "key": "greeting"}
    assert sorted(leaf) == ["key", "locale", "namespace", "revision", "value"]
    leaf_hash = e.locale_leaf_hash_hex(json.dumps(leaf))
    root = e.locale_merkle_root_hex(json.dumps([leaf]))
    assert root == leaf_hash and len(root) == 64
    proof = sample(params["verify_locale_inclusion_json"]["proof_json"])
    proof.update(leaf=leaf, leaf_index=0, tree_size=1, audit_path_hex=[], root_hex=root)
    assert e.verify_locale_inclusion_json(json.dumps(proof), root) is True
    assert mismatches(proof, "LocaleInclusionProof") == []


def test_maintenance_answers_hold_to_their_shapes(db):
    """The vacuum, the archive, the umbrella and the retention policies and their run, on a policy
    with and one without the pressure values."""
    e = q.Engine(db.dsn, "k")
    try:
        tasks, thoughts = db.table("tasks"), db.table("thoughts")
        e.set_retention(tasks, 3600, "updated_at")
        e.set_retention(thoughts, 0, "created_at", pressure_trigger_bytes=10, pressure_target_bytes=5)
        results = {
            "maintenance_vacuum": e.maintenance_vacuum(),
            "maintenance_archive_expired": e.maintenance_archive_expired(3600),
            "maintain": e.maintain(),
            "get_retention": e.get_retention(thoughts),
            "list_retention": e.list_retention(),
            "run_retention": e.run_retention(None),
        }
    finally:
        e.close()
    assert [len(json.loads(results[m])) for m in ("list_retention", "run_retention")] == [2, 2]
    assert sorted(json.loads(results["get_retention"])) == ["interval_secs", "min_keep_secs", "pressure_target_bytes",
                                                            "pressure_trigger_bytes", "time_column"]
    assert {m: result_mismatches(m, text) for m, text in results.items()} == {m: [] for m in results}


def b64(raw):
    return base64.b64encode(raw).decode()


def test_blob_key_exchange_audit_and_delegation_shapes_are_what_the_methods_read_and_give(e):
    """A whole-blob payload of the declared shape is stored; the classical initiator's message is
    the declared message its responder takes, and answers the same secret; the audit aggregate reads
    a sample of its declared filter; the delegation walk answers its declared graph."""
    body = b"shapes"
    payload = {"sha256": hashlib.sha256(body).hexdigest(), "body": {"inline": b64(body)}, "media_type": "text/plain"}
    # The body is a tagged value, which the checker leaves to this test: one of its two variants.
    assert mismatches(payload, "StoreBlobLocalJsonWire") == ["$.body: BlobBody is a tagged, not checked here"]
    assert [m[:2] for m in q._json_shapes["BlobBody"]["members"]] == [("inline", "string"),
                                                                       ("external", "`ExternalRef`")]
    assert declared("store_blob_local_json")["params"]["payload_json"] == "`StoreBlobLocalJsonWire`"
    assert e.store_blob_local_json(json.dumps(payload)) is None
    assert json.loads(e.get_blob_json(payload["sha256"])) == {"inline": b64(body)}

    secret = bytes(range(1, 33))
    public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    out = json.loads(e.initiate_classical_kex_b64(b64(public)))
    words = declared("respond_classical_kex_b64")["params"]["message_json"]
    assert _type_mismatches(out["message"], words, "$", q._json_shapes) == []
    assert e.respond_classical_kex_b64(json.dumps(out["message"]), b64(secret)) == out["shared_secret_b64"]

    results = {
        "aggregate_audit_chain": e.aggregate_audit_chain(
            json.dumps(sample(declared("aggregate_audit_chain")["params"]["filter_json"]))),
        "delegates_to_graph": e.delegates_to_graph("nobody", 3),
    }
    assert json.loads(results["delegates_to_graph"]) == {"root_key": "nobody", "max_depth": 3, "edges": []}
    assert {m: result_mismatches(m, text) for m, text in results.items()} == {m: [] for m in results}


# Answers that need no stored rows: the registries, the moderation and owner-binding views of an
# unknown key, and a histogram and proofs over nothing.
@pytest.mark.parametrize("method,call", [
    ("list_consumers", lambda e: e.list_consumers()),
    ("list_subscriptions", lambda e: e.list_subscriptions()),
    ("moderators_of_json", lambda e: e.moderators_of_json("nobody", "moderate")),
    ("is_named_moderator_json", lambda e: e.is_named_moderator_json("k", "nobody", "moderate")),
    ("duty_holders_for_community_json", lambda e: e.duty_holders_for_community_json("nobody", "review")),
    ("is_owner_bound_json", lambda e: e.is_owner_bound_json("nobody")),
    ("owner_bindings_of_json", lambda e: e.owner_bindings_of_json("nobody")),
    ("owner_binding_chain_json", lambda e: e.owner_binding_chain_json("nobody")),
    ("delegations_to_json", lambda e: e.delegations_to_json("nobody")),
    ("list_attestations_by", lambda e: e.list_attestations_by("nobody")),
    ("revocations_for", lambda e: e.revocations_for("nobody")),
    ("list_delivery_receipts_for", lambda e: e.list_delivery_receipts_for("nobody", 10)),
    ("quarngraph_count_nodes_by_type", lambda e: e.quarngraph_count_nodes_by_type("IDENTITY")),
])
def test_answers_over_nothing_hold_to_their_shapes(e, method, call):
    stored_task_and_thought(e)
    assert result_mismatches(method, call(e)) == []


def community_row(db, key_id, member_ids):
    """A community stored beside the engine (no method writes one), over the given members."""
    table = "federation_communities" if db.kind == "sqlite" else "quarnvorn.federation_communities"
    founded = T0.replace("Z", "+00:00") if db.kind == "sqlite" else T0
    members = json.dumps([{"key_id": m, "joined_at": T0} for m in member_ids])
    db.sql(f"INSERT INTO {table} (community_key_id, community_name, members, founded_at, consensus_protocol, "
           "policy_blob, dizoziz_row_hash) VALUES ($1, 'c', $2, $3, 'quorum:2/2', NULL, 'h')", key_id, members,
           founded)


def detection_event(e):
    canonical = b"detected"
    ed = e.local_sign(canonical)
    return {"detection_id": "0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5e", "trace_id": "trace-1",
            "body_sha256": list(range(32)), "detector": "drift", "severity": "warning",
            "cohort_cell": {"region": "eu"}, "conformity_variant": "numeric", "conformity_payload": {"score": 0.5},
            "vorn_core_version": "1.2.0", "rizuror_calibration_version": 7, "canonical_bytes": list(canonical),
            "ed25519_sig": list(ed), "ml_dsa_65_sig": list(e.local_pqc_sign(canonical + ed)),
            "signing_key_id": "node", "ts": T0}


EDGE_EVENT = {"detection_id": INCIDENT_ID, "tenant_id": "tenant-a", "detector_kind": "excessive_recursion",
              "subject_key_id": "node", "observed_at": T0, "evidence": {"depth": 12}, "severity": "warn",
              "signature": "c2ln", "signing_key_id": "edge-key", "signature_verified": True,
              "dizoziz_row_hash": "hash-1"}
CATALOGUE = {"config_id": "global", "new_config": {"version": 1, "patterns": [
    {"pattern_id": "p", "regex": "tok-[0-9]+", "description": "token", "sensitivity": "high",
     "auto_decapsulate_for_actions": ["tool"]}]}}
SECRET_IDS = ("0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5a", "0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5b")
DAY, NEXT_DAY = "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"


def takedown_notice(basis):
    return json.dumps({"content_sha256": "ab" * 32, "claimant_key_id": "claimant", "legal_basis": basis,
                       "jurisdiction": "EU", "good_faith_statement": "g", "claim_text": "t",
                       "asserted_at": "2026-01-01T00:00:00Z", "expires_at": "2027-01-01T00:00:00Z"})


# Answers written by hand beside declarations made only to describe them: every chain's summary with
# a broken and an intact tenant, a membership-change envelope, the detection listings, both key
# exchanges' initiations (to the engine's own content keys), the live occurrences with and without
# metadata, the identity snapshot with and without transport keys, takedown reports with and without
# a deadline, both outcomes of a detected secret's store, a detection over text, and the
# coordination constants.
def test_hand_written_answers_hold_to_their_shapes(db, e):
    assert e.register_self_federation_key("agent", "me") == "node"
    broken, intact = Chain(Actor(), tenant="t"), Chain(Actor(), tenant="u")
    broken.append(e)
    intact.append(e)
    leaves = "merkle_leaves" if db.kind == "sqlite" else "quarnvorn.merkle_leaves"
    db.sql(f"DELETE FROM {leaves} WHERE tenant_id = 't'")
    community_row(db, "com", ["a", "b"])
    e.put_detection_event(json.dumps(detection_event(e)))
    e.put_edge_detection_event(json.dumps(EDGE_EVENT))
    e.register_occurrence("occ-1", "ident", 3600, '{"role": "x"}')
    e.register_occurrence("occ-2", "ident", 3600)
    e.secrets_rotate_master_key(None, "ops")
    e.secrets_update_filter_config(json.dumps(CATALOGUE), "ops")
    identity = json.loads(e.local_identity_aggregate())
    kem = (identity["content_x25519_pubkey_b64"], identity["content_ml_kem_768_pubkey_b64"])
    results = {
        "audit_verify_all_chains": [e.audit_verify_all_chains()],
        "cohort_build_membership_change_envelope": [
            e.cohort_build_membership_change_envelope("community", "com", '["a", "c"]', True)],
        "get_detection_events": [e.get_detection_events(None)],
        "get_edge_detection_events": [e.get_edge_detection_events(None)],
        "initiate_hybrid_kex_b64": [e.initiate_hybrid_kex_b64(*kem)],
        "initiate_classical_kex_b64": [e.initiate_classical_kex_b64(kem[0])],
        "list_live_occurrences": [e.list_live_occurrences("ident")],
        "local_identity_aggregate": [json.dumps(identity),
                                     e.local_identity_aggregate(b64(bytes(range(32))), b64(bytes(32)))],
        "quarnnode_process_takedown_admission_json": [
            e.quarnnode_process_takedown_admission_json(takedown_notice(basis), "node", T0)
            for basis in ("dsa_article_16", "avmsd_age_inappropriate")],
        "secrets_process_incoming_text": [e.secrets_process_incoming_text("use tok-42 now", "msg-1", "me")],
        "secrets_store_detected_secret": [e.secrets_store_detected_secret(json.dumps(
            {"secret_uuid": uuid, "value": value, "description": "d", "sensitivity": "low",
             "detected_pattern": "regex:p"}), "agent") for uuid, value in ((SECRET_IDS[0], "tok-42"),
                                                                          (SECRET_IDS[1], "other"))],
        "verify_coord_constants_json": [q.Engine.verify_coord_constants_json()],
    }
    answers = {m: [json.loads(t) for t in texts] for m, texts in results.items()}
    summary = answers["audit_verify_all_chains"][0]
    assert (summary["tenants_checked"], [b["tenant_id"] for b in summary["breaks"]]) == (2, ["t"])
    assert [len(answers[m][0]) for m in ("get_detection_events", "get_edge_detection_events",
                                         "list_live_occurrences")] == [1, 1, 2]
    assert [a["outcome"] for a in answers["secrets_store_detected_secret"]] == ["already_claimed", "stored"]
    assert len(answers["secrets_process_incoming_text"][0]["refs"]) == 1
    assert [(a["scheduled_eviction_at"] is None, a["age_gate_applied"])
            for a in answers["quarnnode_process_takedown_admission_json"]] == [(False, False), (True, True)]
    assert {m: [result_mismatches(m, t) for t in texts] for m, texts in results.items()} == \
        {m: [[]] * len(texts) for m, texts in results.items()}


# The typed summaries: each entry is the record of the kind node_type names, here a summary of an
# empty window of each kind.
@pytest.mark.parametrize("node_type,method,shape", [
    ("task_summary", "tsdb_consolidate_tasks", "TaskSummary"),
    ("conversation_summary", "tsdb_consolidate_conversations", "ConversationSummary"),
    ("trace_summary", "tsdb_consolidate_traces", "TracePeriodSummary"),
    ("audit_summary", "tsdb_consolidate_audit", "AuditSummary"),
])
def test_each_summary_node_is_the_record_its_node_type_names(e, node_type, method, shape):
    request = {"tenant_id": "t1", "period_start": DAY, "period_end": NEXT_DAY, "locked_by": "w"}
    assert json.loads(getattr(e, method)(json.dumps(request)))["summary_written"] is True
    words = declared("tsdb_query_summary_nodes")["result"]
    assert f'`{shape}` (' in words
    nodes = json.loads(e.tsdb_query_summary_nodes(node_type, "basic", "t1", DAY, NEXT_DAY))
    assert len(nodes) == 1 and mismatches(nodes[0], shape) == []

"""What the method reference says a method takes and gives as JSON (`_method_shapes`, declared by
each feature beside its methods) is what it takes and gives: the results of real calls on both
backends hold to the shapes their methods declare, a filter made of a declared filter's required
members is read, and every declaration names a method and a parameter the Engine has."""
import inspect
import json
import os
import sys

import pytest
import quarn_dizoziz as q

from raw_sql import database_fixture
from shape_check import _type_mismatches, mismatches, sample

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "audit"))
from audit_append_support import Actor, Chain, seed_file  # noqa: E402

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
    # Two different records bear the name HybridSignature (the keyring's and the node's), so the
    # reference describes neither: the head is held to its shape but for its signature.
    head = json.loads(results.pop("current_sth"))
    assert declared("current_sth")["result"] == "`SignedTreeHead`"
    sth = dict(q._json_shapes["SignedTreeHead"])
    assert [m[:2] for m in sth["members"] if m[0] == "signature"] == [("signature", "`HybridSignature`")]
    sth["members"] = tuple(m for m in sth["members"] if m[0] != "signature")
    assert "HybridSignature" not in q._json_shapes and sorted(head["signature"]) == ["classical", "crypto_kind",
                                                                                     "mode", "pqc"]
    assert mismatches({k: v for k, v in head.items() if k != "signature"}, "SignedTreeHead",
                      shapes={**q._json_shapes, "SignedTreeHead": sth}) == []
    assert {m: result_mismatches(m, text) for m, text in results.items()} == {m: [] for m in results}
    # Each listing's page holds what was written, so its items were checked too.
    for method in ("thought_list", "correlation_query", "incident_list"):
        assert len(json.loads(results[method])["items"]) == 1, method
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
            "revoke_trust_grant": engine.revoke_trust_grant("t", peer_id, "technical", "*"),
        }
    finally:
        engine.close()
    # The receipts' heads are held to their shape but for the signature (see above).
    for method in ("grant_trust", "revoke_trust_grant"):
        value = json.loads(results.pop(method))
        assert sorted(value["sth"].pop("signature")) == ["classical", "crypto_kind", "mode", "pqc"]
        sth = dict(q._json_shapes["SignedTreeHead"])
        sth["members"] = tuple(m for m in sth["members"] if m[0] != "signature")
        assert _type_mismatches(value, declared(method)["result"], "$", {**q._json_shapes, "SignedTreeHead": sth}) == []
    assert len(json.loads(results["list_trust_grants"])) == 1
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

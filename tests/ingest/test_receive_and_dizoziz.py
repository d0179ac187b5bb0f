"""receive_and_dizoziz end to end on both backends: counts, stored rows, refusals, scrubbing."""
import base64
import hashlib
import json

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from ingest_support import assert_names
from ingest_support import (Signer, batch, component, default_components, execute, llm_call, python_canonical, query,
                            signed_bytes)

COUNT_KEYS = ["envelopes_processed", "trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted",
              "scrubbed_fields", "signatures_verified"]


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


def events_of(dsn, trace_id, cols="event_type, verification_source"):
    return query(dsn, f"SELECT {cols} FROM trace_events WHERE trace_id = '{trace_id}' ORDER BY event_id")


def llm_rows_of(dsn, trace_id):
    return query(dsn, f"SELECT model, cost_usd, attempt_index FROM trace_llm_calls WHERE trace_id = '{trace_id}'")


@pytest.mark.parametrize("version", ["2.7.legacy", "2.7.0", "2.7.9", "3.0.0"])
def test_signed_batch_is_stored_and_a_resend_conflicts(signer, version):
    traces = [signer.trace(version), signer.trace(version)]
    body = batch(traces, version=version)
    out = signer.engine.receive_and_dizoziz(body)
    assert list(out) == COUNT_KEYS
    assert out == {"envelopes_processed": 2, "trace_events_inserted": 6, "trace_events_conflicted": 0,
                   "trace_llm_calls_inserted": 2, "scrubbed_fields": 0, "signatures_verified": 2}
    rows = events_of(signer.dsn, traces[0]["trace_id"])
    assert [r[0] for r in rows] == ["THOUGHT_START", "LLM_CALL", "ACTION_RESULT"]
    assert {r[1] for r in rows} == {"dizoziz"}
    assert llm_rows_of(signer.dsn, traces[0]["trace_id"])[0][0] == "m-1"

    again = signer.engine.receive_and_dizoziz(body)
    assert again["trace_events_inserted"] == 0
    assert again["trace_events_conflicted"] == 6
    # The LLM calls of events already stored are not appended twice.
    assert again["trace_llm_calls_inserted"] == 0
    assert len(llm_rows_of(signer.dsn, traces[0]["trace_id"])) == 1


def test_pre_verified_skips_verification_and_marks_rows_edge(signer):
    stranger = signer.trace(key_id="nobody-knows-this-key")
    out = signer.engine.receive_and_dizoziz(batch([stranger]), pre_verified=True)
    assert out["signatures_verified"] == 0
    assert out["trace_events_inserted"] == 3
    assert {r[1] for r in events_of(signer.dsn, stranger["trace_id"])} == {"edge"}


@pytest.mark.parametrize("make,kind", [
    (lambda s: s.trace(key_id="nobody-knows-this-key"), "verify_unknown_key"),
    (lambda s: s.trace(hybrid=False), "verify_hybrid_required"),
    (lambda s: dict(s.trace(), thought_id="changed-after-signing"), "verify_hybrid_failed"),
])
def test_a_failing_trace_stores_nothing_of_the_batch(signer, make, kind):
    good = signer.trace()
    bad = make(signer)
    with pytest.raises(ValueError) as info:
        signer.engine.receive_and_dizoziz(batch([good, bad]))
    assert info.value.args == (kind,)
    assert events_of(signer.dsn, good["trace_id"]) == []


def test_a_post_quantum_key_other_than_the_registered_one_fails(signer, tmp_path):
    t = signer.trace()
    message = signed_bytes(t)
    signer.engine.close()
    q.reset_engine()
    # Same Ed25519 identity, another ML-DSA-65 key: the post-quantum half verifies against the key
    # the trace carries, but that is not the key registered for the signer.
    pq_seed = tmp_path / "other.pq"
    pq_seed.write_bytes(bytes(32))
    impostor = q.Engine(signer.dsn, signer.key_id, local_key_id=signer.key_id,
                        local_key_path=str(tmp_path / "ed.seed"), local_pqc_key_id="other-pq",
                        local_pqc_key_path=str(pq_seed))
    classical = base64.b64decode(t["signature"])
    t["signature_ml_dsa_65"] = base64.b64encode(impostor.local_pqc_sign(message + classical)).decode()
    t["pubkey_ml_dsa_65"] = impostor.local_pqc_public_key_b64()
    with pytest.raises(ValueError) as info:
        impostor.receive_and_dizoziz(batch([t]))
    assert info.value.args == ("verify_hybrid_failed",)
    impostor.close()


@pytest.mark.parametrize("body,args", [
    (b"{not json", None),
    (json.dumps({"events": [], "batch_timestamp": "2026-03-01T10:00:05Z", "consent_timestamp": "2026-03-01T10:00:05Z",
                 "trace_level": "generic"}).encode(), ("schema_missing_field", "events")),
])
def test_schema_refusals(signer, body, args):
    with pytest.raises(ValueError) as info:
        signer.engine.receive_and_dizoziz(body)
    if args is None:
        assert info.value.args[0] == "schema_malformed_json"
    else:
        assert info.value.args == args


def test_component_data_nested_too_deeply(signer):
    deep = 1
    for _ in range(32):
        deep = [deep]
    t = signer.trace(components=[component("THOUGHT_START", {"attempt_index": 0, "x": deep})])
    with pytest.raises(ValueError) as info:
        signer.engine.receive_and_dizoziz(batch([t]))
    assert info.value.args == ("schema_data_too_deep", "32")


def test_argument_refusals(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path, register=False)
    for bad in ("text", bytearray(b"{}"), memoryview(b"{}")):
        with pytest.raises(TypeError) as info:
            s.engine.receive_and_dizoziz(bad)
        assert_names(info, "body")
    with pytest.raises(TypeError) as info:
        s.engine.receive_and_dizoziz(b"{}", 1)
    assert_names(info, "pre_verified")
    with pytest.raises(TypeError):
        s.engine.receive_and_dizoziz(b"{}", False, None)
    s.engine.close()
    with pytest.raises(TypeError) as info:
        s.engine.receive_and_dizoziz("text")
    assert_names(info, "body")
    with pytest.raises(q.EngineClosed):
        s.engine.receive_and_dizoziz(b"{not even json")


def test_scope_self_takes_the_writer_identity_and_foreign_groups_are_refused(signer):
    mine = signer.trace(cohort_scope="self", cohort_target_id="someone-else")
    assert signer.engine.receive_and_dizoziz(batch([mine]))["trace_events_inserted"] == 3
    targets = {r[0] for r in events_of(signer.dsn, mine["trace_id"], "cohort_target_id")}
    assert targets == {signer.key_id}

    for scope, token in (("family", "scope_no_family_membership"), ("community", "scope_no_community_membership")):
        t = signer.trace(cohort_scope=scope, cohort_target_id="group-the-writer-is-not-in")
        with pytest.raises(ValueError) as info:
            signer.engine.receive_and_dizoziz(batch([t]))
        assert info.value.args == ("write_scope_refused", token)
        assert events_of(signer.dsn, t["trace_id"]) == []


def test_a_scope_outside_the_vocabulary_is_a_batch_error(signer):
    t = signer.trace(cohort_scope="Family")
    with pytest.raises(ValueError) as info:
        signer.engine.receive_and_dizoziz(batch([t]))
    assert info.value.args[0].startswith("schema_")
    assert events_of(signer.dsn, t["trace_id"]) == []


def test_rows_carry_costs_labels_and_scrub_envelopes(signer):
    t = signer.trace()
    signer.engine.receive_and_dizoziz(batch([t]))
    rows = events_of(signer.dsn, t["trace_id"], "event_type, cost_llm_calls, cost_tokens, cost_usd, agent_name, "
                     "deployment_region, original_content_hash, scrub_signature, scrub_key_id, step_point")
    by_type = {r[0]: r for r in rows}
    assert by_type["ACTION_RESULT"][1:4] == ["1", "15", "0.25"]
    assert by_type["THOUGHT_START"][1:4] == [None, None, None]
    assert {r[4] for r in rows} == {"ag"}
    assert {r[5] for r in rows} == {"eu"}
    assert by_type["THOUGHT_START"][9] == "start"
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(signer.public_key_b64()))
    for c, r in zip(t["components"], rows):
        data = python_canonical(c.get("data") or {})
        assert r[6] == "sha256:" + hashlib.sha256(data).hexdigest()
        public.verify(base64.b64decode(r[7]), data)
        assert r[8] == signer.key_id


def test_features_are_written_back(signer):
    t = signer.trace()
    signer.engine.receive_and_dizoziz(batch([t]))
    stored = events_of(signer.dsn, t["trace_id"], "extracted_features")
    assert stored and all(r[0] is not None for r in stored)
    features = json.loads(stored[0][0])
    assert "declared" in features and "model_class" in features


def test_a_failed_llm_insert_stores_nothing_and_a_resend_stores_the_batch_once(signer):
    table = "trace_llm_calls" if signer.dsn.startswith("sqlite://") else "quarnvorn.trace_llm_calls"
    prefix = "" if signer.dsn.startswith("sqlite://") else "quarnvorn."
    t = signer.trace()
    body = batch([t])
    execute(signer.dsn, f"ALTER TABLE {table} RENAME TO trace_llm_calls_away")
    try:
        with pytest.raises(RuntimeError) as info:
            signer.engine.receive_and_dizoziz(body)
        assert info.value.args == ("store_backend",)
    finally:
        execute(signer.dsn, f"ALTER TABLE {prefix}trace_llm_calls_away RENAME TO trace_llm_calls")
    assert events_of(signer.dsn, t["trace_id"]) == []
    out = signer.engine.receive_and_dizoziz(body)
    assert (out["trace_events_inserted"], out["trace_llm_calls_inserted"]) == (3, 1)
    assert len(llm_rows_of(signer.dsn, t["trace_id"])) == 1


# ---------------------------------------------------------------------------------------------
# The caller's scrubber.

def scrub_engine(backend_dsn, tmp_path, scrubber):
    return Signer(backend_dsn, tmp_path, scrubber=scrubber)


def test_generic_batches_never_reach_the_scrubber(backend_dsn, tmp_path):
    calls = []
    s = scrub_engine(backend_dsn, tmp_path, lambda b: calls.append(b) or (b, 5))
    out = s.engine.receive_and_dizoziz(batch([s.trace()], level="generic"))
    assert out["scrubbed_fields"] == 0 and calls == []
    out = s.engine.receive_and_dizoziz(batch([s.trace()]))
    assert out["scrubbed_fields"] == 5 and len(calls) == 1
    assert calls[0]["trace_level"] == "detailed"
    s.engine.close()


def test_a_scrubber_that_is_not_callable_fails_at_the_first_batch_it_is_given(backend_dsn, tmp_path):
    s = scrub_engine(backend_dsn, tmp_path, "not callable")
    assert s.engine.receive_and_dizoziz(batch([s.trace()], level="generic"))["trace_events_inserted"] == 3
    with pytest.raises(ValueError) as info:
        s.engine.receive_and_dizoziz(batch([s.trace()]))
    assert info.value.args == ("scrub_external",)
    s.engine.close()


def drop_event(b):
    b["events"].pop()
    return b, 0


def change_level(b):
    b["trace_level"] = "full_traces"
    return b, 0


def change_version(b):
    b["trace_schema_version"] = "3.0.0"
    return b, 0


def drop_component(b):
    b["events"][0]["trace"]["components"].pop()
    return b, 0


def raises(b):
    raise RuntimeError("no scrubbing today")


@pytest.mark.parametrize("scrubber,kind", [
    (raises, "scrub_external"),
    (lambda b: [b, 0], "scrub_external"),
    (lambda b: (b, -1), "scrub_external"),
    (lambda b: (b, 0, 0), "scrub_external"),
    (drop_event, "scrub_external"),
    (change_level, "scrub_external"),
    (change_version, "scrub_external"),
    (drop_component, "scrub_external"),
    (lambda b: ({"trace_level": "detailed"}, 0), "scrub_internal"),
    (lambda b: ({**b, "x": {1, 2}}, 0), "scrub_external"),
    ("not callable", "scrub_external"),
])
def test_scrubber_refusals_store_nothing(backend_dsn, tmp_path, scrubber, kind):
    s = scrub_engine(backend_dsn, tmp_path, scrubber)
    t = s.trace()
    with pytest.raises(ValueError) as info:
        s.engine.receive_and_dizoziz(batch([t, s.trace()]))
    assert info.value.args == (kind,)
    assert events_of(s.dsn, t["trace_id"]) == []
    s.engine.close()


def test_scrubbed_content_is_stored_and_signed_while_the_hash_keeps_the_original(backend_dsn, tmp_path):
    def redact(b):
        for event in b["events"]:
            event["trace_level"] = "generic"  # a single event's level may change
            for c in event["trace"]["components"]:
                if "agent_name" in c.get("data", {}):
                    c["data"]["agent_name"] = "[redacted]"
        return b, 1

    s = scrub_engine(backend_dsn, tmp_path, redact)
    t = s.trace()
    out = s.engine.receive_and_dizoziz(batch([t]))
    assert out["scrubbed_fields"] == 1
    row = events_of(s.dsn, t["trace_id"], "payload, original_content_hash, scrub_signature")[0]
    assert json.loads(row[0])["agent_name"] == "[redacted]"
    original = python_canonical(t["components"][0]["data"])
    assert row[1] == "sha256:" + hashlib.sha256(original).hexdigest()
    scrubbed = python_canonical({**t["components"][0]["data"], "agent_name": "[redacted]"})
    Ed25519PublicKey.from_public_bytes(base64.b64decode(s.public_key_b64())).verify(base64.b64decode(row[2]), scrubbed)
    s.engine.close()


def test_a_scrubber_calling_back_into_the_engine_is_refused_not_deadlocked(backend_dsn, tmp_path):
    holder = {}

    def reenter(b):
        holder["engine"].receive_and_dizoziz(b"{}")
        return b, 0

    s = scrub_engine(backend_dsn, tmp_path, reenter)
    holder["engine"] = s.engine
    with pytest.raises(ValueError) as info:
        s.engine.receive_and_dizoziz(batch([s.trace()]))
    assert info.value.args == ("scrub_external",)
    s.engine.close()


def test_an_identity_scrubber_round_trips_the_batch(backend_dsn, tmp_path):
    s = scrub_engine(backend_dsn, tmp_path, lambda b: (b, 0))
    t = s.trace(components=default_components() + [llm_call(attempt_index=1, ts="2026-03-01T10:00:04.123456Z")])
    out = s.engine.receive_and_dizoziz(batch([t]))
    assert out["trace_events_inserted"] == 4 and out["trace_llm_calls_inserted"] == 2
    s.engine.close()

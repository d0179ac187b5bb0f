"""Attestations emitted in the engine's own name, on both backends: the stored row, the input record
and its decode failures, the two emitting identities, missing signers, the store's refusals, and
the id answered when an equal retraction absorbs the write."""
import hashlib
import json
import re
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from delegation_support import Node, jcs, unique

import base64

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DECODE = "EmitAttestationInput JSON decode: "
NO_SIGNER = ("emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
             "local_pqc_key_path)")


@pytest.fixture
def node(backend_dsn, tmp_path):
    n = Node(backend_dsn, tmp_path)
    n.register(n.me)
    n.register(n.me_self)
    yield n
    n.close()


def stored(node, key_id, attestation_id):
    rows = [r for r in node.by(key_id) if r["attestation_id"] == attestation_id]
    assert len(rows) == 1
    return rows[0]


def test_smallest_input_stores_a_complete_self_attestation(node):
    envelope = {"b": [1, "x"], "a": {"z": True, "y": None}}
    aid = node.e.emit_attestation(json.dumps({"attestation_type": "vouches_for", "attestation_envelope": envelope}))
    assert UUID4.match(aid)
    row = stored(node, node.me, aid)
    assert row["attesting_key_id"] == row["attested_key_id"] == row["scrub_key_id"] == node.me
    assert node.me != node.e.local_key_id()
    assert row["asserted_at"] == row["scrub_timestamp"] == row["pqc_completed_at"]
    for absent in ("weight", "expires_at", "subject_key_ids", "withdraws_admission_rule", "promoted_at",
                   "cohort_scope", "tier"):
        assert absent not in row
    assert row["attestation_envelope"] == envelope
    body = jcs(envelope)
    assert row["original_content_hash"] == hashlib.sha256(body).hexdigest()
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(node.e.local_public_key_b64()))
    public.verify(base64.b64decode(row["scrub_signature_classical"]), body)
    assert row["scrub_signature_pqc"]


@pytest.mark.parametrize("extra, expect", [
    ({"attested_key_id": None}, {"attested_key_id": "ME"}),
    ({"cohort_scope": ""}, {}),
    ({"cohort_scope": "family"}, {"cohort_scope": "family"}),
    ({"tier": "local", "attesting_key_id": "someone-else", "scrub_key_id": "x"}, {"attesting_key_id": "ME"}),
    ({"subject_key_ids": ["ME", "ME"]}, {"subject_key_ids": ["ME", "ME"]}),
    ({"expires_at": "2030-01-01T02:00:00.123456789+02:00"}, {"expires_at": "2030-01-01T00:00:00.123456Z"}),
    ({"weight": 2}, {"weight": 2.0}),
])
def test_input_members(node, extra, expect):
    body = {"attestation_type": "vouches_for", "attestation_envelope": {"n": 1}}
    body.update({k: (node.me if v == "ME" else [node.me if x == "ME" else x for x in v] if isinstance(v, list) else v)
                 for k, v in extra.items()})
    try:
        aid = node.e.emit_attestation(json.dumps(body))
    except ValueError as refused:  # a cohort the emitter may not write is the store's refusal
        assert "cohort_scope" in extra and str(refused).startswith("federation_")
        return
    row = stored(node, node.me, aid)
    for k, v in expect.items():
        v = node.me if v == "ME" else [node.me if x == "ME" else x for x in v] if isinstance(v, list) else v
        assert row[k] == v
    assert "tier" not in row


def test_positional_form_and_independent_rows(node):
    a = node.e.emit_attestation(json.dumps(["vouches_for", None, {"b": 1, "a": 2}]))
    b = node.e.emit_attestation(json.dumps(["vouches_for", node.me, {"a": 2, "b": 1}, [], "federation", None, 0.5]))
    c = node.e.emit_attestation(json.dumps(["vouches_for", None, {"b": 1, "a": 2}]))
    assert len({a, b, c}) == 3
    rows = {r["attestation_id"]: r for r in node.by(node.me)}
    assert rows[a]["original_content_hash"] == rows[b]["original_content_hash"] == rows[c]["original_content_hash"]
    assert rows[b]["weight"] == 0.5


@pytest.mark.parametrize("text", [
    "", "not json", "{}", '{"attestation_type": "t"}', '{"attestation_envelope": {}}',
    '{"attestation_type": 1, "attestation_envelope": {}}',
    '{"attestation_type": "t", "attestation_envelope": {}, "cohort_scope": null}',
    '{"attestation_type": "t", "attestation_envelope": {}, "subject_key_ids": null}',
    '{"attestation_type": "t", "attestation_envelope": {}, "expires_at": "tomorrow"}',
    '{"attestation_type": "t", "attestation_envelope": {}, "attestation_type": "u"}',
    '["t", null]', '["t", null, {}, [], "federation", null, 1, 2]',
    '{"attestation_type": "t", "attestation_envelope": ' + "[" * 200 + "]" * 200 + "}",
])
def test_decode_failures_come_first(node, text):
    with pytest.raises(ValueError) as info:
        node.e.emit_attestation(text)
    assert str(info.value).startswith(DECODE)
    with pytest.raises(ValueError) as info:
        node.e.emit_attestation_self(text)
    assert str(info.value).startswith(DECODE)
    assert node.by(node.me) == [] and node.by(node.me_self) == []


def test_self_emission_signs_as_the_composed_signer(node):
    aid = node.e.emit_attestation_self(json.dumps({"attestation_type": "vouches_for", "attestation_envelope": {"n": 1},
                                                   "attested_key_id": node.me}))
    row = stored(node, node.me_self, aid)
    assert row["attesting_key_id"] == row["scrub_key_id"] == node.me_self
    assert row["attested_key_id"] == node.me


@pytest.mark.parametrize("method", ["emit_attestation", "emit_attestation_self"])
def test_store_refusals_reach_the_caller(node, method):
    emitter = node.me if method == "emit_attestation" else node.me_self
    cases = [
        ({"attested_key_id": unique("nobody")}, "federation_invalid_argument"),
        ({"cohort_scope": "galaxy"}, None),
        ({"attestation_envelope": {"n": "\u0000"}}, "federation_invalid_argument"),
    ]
    for extra, kind in cases:
        body = {"attestation_type": "vouches_for", "attestation_envelope": {"n": 1}, **extra}
        with pytest.raises(ValueError) as info:
            getattr(node.e, method)(json.dumps(body))
        assert str(info.value) == kind if kind else str(info.value).startswith("federation_")
    assert node.by(emitter) == []


def test_unregistered_emitter_is_refused(backend_dsn, tmp_path):
    n = Node(backend_dsn, tmp_path)
    try:
        body = json.dumps({"attestation_type": "vouches_for", "attestation_envelope": {"n": 1}})
        for method in (n.e.emit_attestation, n.e.emit_attestation_self):
            with pytest.raises(ValueError) as info:
                method(body)
            assert str(info.value).startswith("federation_")
    finally:
        n.close()


NO_PQC = "PQC local not configured (set pqc_key_id + pqc_key_path)"
NO_LOCAL = ("Engine has no LocalSigner \u2014 sign_hybrid requires construction via with_signer / with_signer_arcs, "
            "not from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().")
HYBRID_NOTE = (" \u2014 a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer "
               "(QD 5.3.2.4.3.1)")


# (local signer, its post-quantum half, what each failed emission logs: emit_attestation's, then
# emit_attestation_self's). Only the local signer's emission adds the note on the hybrid signer.
@pytest.mark.parametrize("local, pqc, logged", [
    (False, False, ["backend: emit_attestation_self sign_hybrid: " + NO_LOCAL]),
    (True, False, ["backend: emit_attestation sign_hybrid: " + NO_PQC + HYBRID_NOTE,
                   "backend: emit_attestation_self sign_hybrid: " + NO_PQC]),
])
def test_missing_signers(backend_dsn, tmp_path, engine_log_records, local, pqc, logged):
    n = Node(backend_dsn, tmp_path, pqc=pqc, local=local)
    try:
        body = json.dumps({"attestation_type": "vouches_for", "attestation_envelope": {"n": 1}})
        with pytest.raises(ValueError) as info:
            n.e.emit_attestation("{")
        assert str(info.value).startswith(DECODE)
        if local:
            with pytest.raises(RuntimeError) as info:
                n.e.emit_attestation(body)
            assert str(info.value) == "federation_backend"
        else:
            with pytest.raises(ValueError) as info:
                n.e.emit_attestation(body)
            assert str(info.value) == NO_SIGNER
        with pytest.raises(RuntimeError) as info:
            n.e.emit_attestation_self(body)
        assert str(info.value) == "federation_backend"
        assert [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"] == logged
        assert json.loads(n.e.list_attestations_by(n.me_self)) == []
    finally:
        n.close()


def test_an_absorbed_retraction_answers_the_stored_one(node):
    target = str(uuid.uuid4())  # names no stored attestation: admitted without a rule
    body = json.dumps({"attestation_type": "withdraws", "attestation_envelope": {"references_attestation_id": target}})
    first = node.e.emit_attestation(body)
    assert node.e.emit_attestation(body) == first
    assert [r["attestation_id"] for r in node.by(node.me)] == [first]
    # Another type, or another reference, is a row of its own.
    other = node.e.emit_attestation(body.replace("withdraws", "recants"))
    assert other != first
    assert len(node.by(node.me)) == 2

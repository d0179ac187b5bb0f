"""Promotion attestations on both backends: the attestation row and the flip of its targets in one
transaction, the refusals that leave neither behind, and who may promote (a federation key in
force, registered through the engine, or the engine's own identity)."""
import base64
import json
import threading

import pytest
import quarn_dizoziz as q

from node_support import IDENTITY_SEED, Signer, canonical, identity_engine
from test_node_attestations import counts, seed_event, uid

T0 = "2026-03-01T10:00:00.500Z"
SEED = IDENTITY_SEED  # the local identity's Ed25519 seed of the engines below


def promotion(signer, own, targets, kind="moderation_event", evidence=None, sign=True, **over):
    a = {"attestation_id": own, "target_kind": kind, "target_ids": targets, "attested_by": signer.id,
         "aggregate_evidence": {"votes": 3} if evidence is None else evidence, "attested_at": T0,
         "signature": {"ed25519": "", "ml_dsa_65": None, "signed_at": T0}}
    a.update(over)
    if sign:
        a["signature"]["ed25519"] = signer.sign_bytes(canonical({k: v for k, v in a.items() if k != "signature"}))
    return a


def promote(e, a):
    return e.quarnnode_put_promotion_attestation(a if isinstance(a, str) else json.dumps(a))


@pytest.fixture
def node(db, tmp_path):
    """An engine whose local identity is the Ed25519 key of SEED."""
    e = identity_engine(db, tmp_path)
    yield e
    e.close()


def canonical_ids(db):
    cast = "" if db.sqlite else "::text"
    yes = "CASE WHEN is_canonical THEN 'y' ELSE 'n' END"
    return {r[0]: (r[1], r[2] is not None) for r in
            db.rows(f"SELECT moderation_id{cast}, {yes}, canonicalized_at FROM {db.table('moderation_events')}")}


def test_promotion_flips_its_targets(db, node):
    signer = Signer(SEED)
    for i in (1, 2, 3):
        seed_event(db, uid(i))
    promote(node, promotion(signer, uid(10), [uid(1).upper(), "{" + uid(2) + "}"]))
    assert canonical_ids(db) == {uid(1): ("y", True), uid(2): ("y", True), uid(3): ("n", False)}
    if db.sqlite:
        assert db.rows("SELECT target_ids, aggregate_evidence, signing_key_id = attested_by, signature = "
                       "dizoziz_row_hash FROM quarnnode_promotion_attestations") == [
            [json.dumps([uid(1), uid(2)], separators=(",", ":")), '{"votes":3}', "1", "1"]]
    else:
        assert db.rows("SELECT target_ids::text, aggregate_evidence_text FROM quarnnode.promotion_attestations") == [
            ["{" + uid(1) + "," + uid(2) + "}", '{"votes":3}']]
    # The same rows again under another attestation id; the same id again is a conflict.
    promote(node, promotion(signer, uid(11), [uid(1)]))
    with pytest.raises(q.Conflict, match="^conflict: put_promotion_attestation"):
        promote(node, promotion(signer, "urn:uuid:" + uid(11), [uid(3)]))
    assert canonical_ids(db)[uid(3)] == ("n", False)
    assert int(db.rows(f"SELECT COUNT(*) FROM {db.table('promotion_attestations')}")[0][0]) == 2


def test_a_repeated_target_is_flipped_once_and_stored_as_signed(db, node):
    signer = Signer(SEED)
    seed_event(db, uid(1))
    promote(node, promotion(signer, uid(10), [uid(1), uid(1).upper()]))
    assert canonical_ids(db) == {uid(1): ("y", True)}
    cast = "" if db.sqlite else "::text"
    stored = db.rows(f"SELECT target_ids{cast} FROM {db.table('promotion_attestations')}")[0][0]
    assert stored.count(uid(1)) == 2
    # SQLite keeps the signed list as a compact JSON array of the ids' canonical texts.
    assert not db.sqlite or stored == f'["{uid(1)}","{uid(1)}"]'


def test_a_missing_target_leaves_no_trace(db, node):
    signer = Signer(SEED)
    seed_event(db, uid(1))
    table = db.table("moderation_events")
    with pytest.raises(q.Permanent) as got:
        promote(node, promotion(signer, uid(10), [uid(1), uid(9)]))
    assert str(got.value) == (f"invalid argument: target_ids contains rows not present in {table}: named 2 targets, "
                              "UPDATE affected 1")
    assert canonical_ids(db) == {uid(1): ("n", False)}
    assert int(db.rows(f"SELECT COUNT(*) FROM {db.table('promotion_attestations')}")[0][0]) == 0


def test_a_flip_that_cannot_be_prepared_names_its_step_and_leaves_no_trace(db, node):
    signer = Signer(SEED)
    seed_event(db, uid(1))
    db.script(f"DROP TABLE {db.table('moderation_events')}" + ("" if db.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    node.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as got:
        promote(node, promotion(signer, uid(10), [uid(1)]))
    step = "put_promotion_attestation UPDATE prepare" if db.sqlite else "put_promotion_attestation UPDATE"
    assert str(got.value).startswith(f"backend: {step}: "), str(got.value)
    assert int(db.rows(f"SELECT COUNT(*) FROM {db.table('promotion_attestations')}")[0][0]) == 0


def test_a_failed_commit_is_a_backend_failure_and_leaves_no_trace(db, node):
    """A constraint that only the COMMIT checks (a deferred foreign key, broken by a trigger on the
    attestation table) fails the call as the commit's, whatever the constraint."""
    signer = Signer(SEED)
    seed_event(db, uid(1))
    side = "" if db.sqlite else "quarnnode."
    db.script(f"CREATE TABLE {side}deferred_parent (id TEXT PRIMARY KEY)")
    db.script(f"CREATE TABLE {side}deferred_child (ref TEXT REFERENCES {side}deferred_parent (id) "
              "DEFERRABLE INITIALLY DEFERRED)")
    table = db.table("promotion_attestations")
    if db.sqlite:
        db.script(f"CREATE TRIGGER orphan AFTER INSERT ON {table} BEGIN INSERT INTO deferred_child VALUES ('none'); "
                  "END")
    else:
        db.script("CREATE FUNCTION quarnnode.orphan() RETURNS trigger LANGUAGE plpgsql AS "
                  "$body$ BEGIN INSERT INTO quarnnode.deferred_child VALUES ('none'); RETURN NULL; END $body$")
        db.script(f"CREATE TRIGGER orphan AFTER INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION quarnnode.orphan()")
    # A statement on another table makes the engine's connection read the changed schema.
    node.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as got:
        promote(node, promotion(signer, uid(10), [uid(1)]))
    assert str(got.value).startswith("backend: commit: "), str(got.value)
    assert canonical_ids(db) == {uid(1): ("n", False)}
    assert int(db.rows(f"SELECT COUNT(*) FROM {table}")[0][0]) == 0


def test_reconsideration_attestations_are_promoted_not_requests(db, node):
    from test_node_attestations import chain, put, record
    signer = Signer(SEED)
    ref = chain(db, node, signer, "reconsideration")
    put(node, "reconsideration", record("reconsideration", signer, uid(4), ref))
    promote(node, promotion(signer, uid(10), [uid(4)], kind="reconsideration_attestation"))
    yes = "CASE WHEN is_canonical THEN 'y' ELSE 'n' END"
    assert db.rows(f"SELECT {yes} FROM {db.table('reconsideration_attestations')}") == [["y"]]
    # A request id names no reconsideration attestation.
    with pytest.raises(q.Permanent, match="rows not present"):
        promote(node, promotion(signer, uid(11), [ref], kind="reconsideration_attestation"))


def register(node, key_id):
    """Registers `key_id` with the engine's local public key, through the engine's registration path."""
    import hashlib
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = canonical(envelope)
    classical = node.local_sign(body)
    record = {"key_id": key_id, "pubkey_ed25519_base64": node.local_public_key_b64(), "pubkey_ml_dsa_65_base64": node.local_pqc_public_key_b64(),
              "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "ref-" + key_id,
              "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
              "original_content_hash": hashlib.sha256(body).hexdigest(),
              "scrub_signature_classical": base64.b64encode(classical).decode(), "scrub_signature_pqc": base64.b64encode(node.local_pqc_sign(body + classical)).decode(),
              "scrub_key_id": key_id, "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": []}
    node.register_federation_key(json.dumps({"record": record}))


def when(db, text):
    # SQLite keeps the directory's times with a numeric offset.
    return "'" + (text.replace("Z", "+00:00") if db.sqlite else text) + "'"


def revoke(db, key_id):
    at = when(db, "2026-01-02T00:00:00Z")
    blob = "X'00'" if db.sqlite else "'\\x00'"
    db.script(f"INSERT INTO {'federation_revocations' if db.sqlite else 'quarnvorn.federation_revocations'} "
              "(revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
              "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) "
              f"VALUES ('{uid(77)}', '{key_id}', '{key_id}', {at}, {at}, '{{}}', {blob}, 'sig', '{key_id}', {at}, 'h')")


@pytest.mark.parametrize("state", ["live", "expired", "revoked", "unregistered"])
def test_only_a_key_in_force_may_promote(db, node, state):
    signer = Signer(SEED)
    seed_event(db, uid(1))
    if state != "unregistered":
        register(node, "peer-key")
    if state == "expired":
        # A key past its window cannot be registered, so the window closes behind the engine's back.
        keys = "federation_keys" if db.sqlite else "quarnvorn.federation_keys"
        db.script(f"UPDATE {keys} SET valid_until = {when(db, '2026-01-03T00:00:00Z')} WHERE key_id = 'peer-key'")
    if state == "revoked":
        revoke(db, "peer-key")
    node.close()
    # An engine without a local identity on the same database: only the directory can vouch.
    e = db.engine()
    try:
        if state == "live":
            promote(e, promotion(signer, uid(10), [uid(1)]))
            assert canonical_ids(db) == {uid(1): ("y", True)}
        else:
            with pytest.raises(q.Permanent) as got:
                promote(e, promotion(signer, uid(10), [uid(1)]))
            assert str(got.value) == "not authorized: attested_by is not a registered federation key"
            assert canonical_ids(db) == {uid(1): ("n", False)}
            assert int(db.rows(f"SELECT COUNT(*) FROM {db.table('promotion_attestations')}")[0][0]) == 0
    finally:
        e.close()


def test_two_threads_promoting_the_same_rows_both_succeed(db, node):
    signer = Signer(SEED)
    for i in range(1, 21):
        seed_event(db, uid(i))
    targets = [uid(i) for i in range(1, 21)]
    errors = []

    def run(own):
        try:
            promote(node, promotion(signer, own, targets))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(uid(100 + n),)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert set(canonical_ids(db).values()) == {("y", True)}


BAD = [
    # (case, change, exception, message)
    ("empty target_ids before a bad signature", lambda a, s: (a.update(target_ids=[]),
                                                               a["signature"].update(ed25519="x")),
     q.Permanent, "invalid argument: target_ids must not be empty"),
    ("ml_dsa_65 present", lambda a, s: a["signature"].update(ml_dsa_65="AAAA"), q.Permanent,
     "signature: PQC signature without pubkey (or vice versa) \u2014 both required"),
    ("26-character target id", lambda a, s: a.update(target_ids=[uid(1), "01ARZ3NDEKTSV4RRFFQ69G5FAV"]), q.Permanent,
     "invalid argument: id parse: "),
    ("attestation id not a UUID", lambda a, s: a.update(attestation_id="nope"), q.Permanent,
     "invalid argument: id parse: "),
    ("U+0000 in the evidence", lambda a, s: a.update(aggregate_evidence={"k": "\u0000"}), q.Permanent,
     "invalid argument: aggregate_evidence contains U+0000"),
    ("below the microsecond", lambda a, s: a.update(attested_at="2026-03-01T10:00:00.0000001Z"), q.Permanent,
     "invalid argument: attested_at has digits below the microsecond, which storage cannot keep"),
    ("unknown target kind", lambda a, s: a.update(target_kind="reconsideration_request"), ValueError,
     "PromotionAttestation decode: "),
    ("target_ids not an array", lambda a, s: a.update(target_ids=uid(1)), ValueError, "PromotionAttestation decode: "),
]


@pytest.mark.parametrize("case,change,exc,message", BAD, ids=[c[0] for c in BAD])
def test_bad_input_writes_nothing(db, node, case, change, exc, message):
    signer = Signer(SEED)
    seed_event(db, uid(1))
    a = promotion(signer, uid(10), [uid(1)], sign=False)
    change(a, signer)
    if a["signature"]["ed25519"] == "":
        a["signature"]["ed25519"] = signer.sign_bytes(canonical({k: v for k, v in a.items() if k != "signature"}))
    with pytest.raises(exc) as got:
        promote(node, a)
    assert str(got.value).startswith(message), str(got.value)
    assert canonical_ids(db) == {uid(1): ("n", False)}
    assert int(db.rows(f"SELECT COUNT(*) FROM {db.table('promotion_attestations')}")[0][0]) == 0

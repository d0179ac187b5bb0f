"""The caller's texts that the directory indexes as they are (a goal's declarer and cohort, a peer's
alias, the key id, public key and identity type of a peer an operator adds, a key record's id,
public key, identity and signer, the ids of organization, membership and partner records, and, through
the directory capsule, transport destinations, location proofs, hard cases and witnesses) hold at
most 512 bytes of UTF-8, the limit of every key text the stores index. A longer one is refused as
federation_invalid_argument before any work, alike on both backends: PostgreSQL could not index it,
and SQLite would have stored it."""
import base64
import hashlib
import json
import logging
import os
import struct

import pytest

from organization_support import Hybrid, membership, open_engine, organization, partner, signed_partner
from test_goals import goal, key, put, uid
from test_lookup_keys import peer_record

probe = pytest.importorskip("_quarn_capsule_probe")


@pytest.fixture
def eng(fresh_db, tmp_path):
    e = open_engine(fresh_db.dsn, tmp_path)
    yield e
    e.close()


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def add_peer(e, key_id="peer-1", pub="cHVi", identity_type="peer"):
    return e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": pub,
                                              "identity_type": identity_type}))


def key_record(key_id="key-1", **fields):
    record = json.loads(peer_record(key_id, "ref"))
    record["record"].update(fields)
    return json.dumps(record)


def put_org(e, org_id="org-1", **fields):
    root = Hybrid(e, "root")
    return e.put_organization(json.dumps({"organization": organization(org_id, root, **fields)}),
                              json.dumps([root.entry()]), json.dumps([root.id]))


def put_member(e, org_id="org-1", user_id="user-1", **fields):
    root = Hybrid(e, "root")
    return e.put_org_membership(json.dumps({"org_membership": membership(org_id, user_id, root, **fields)}),
                                json.dumps([root.entry()]), json.dumps([root.id]))


def put_partner(e, license_id="lic-1", **fields):
    founder = Hybrid(e, "founder")
    return e.put_partner_record(signed_partner(partner(license_id, **fields), [founder]),
                                json.dumps([founder.entry("founder")]))


TABLES = ("goals", "federation_keys", "federation_peer_metadata", "federation_organizations",
          "federation_org_memberships", "federation_partner_records", "transport_destinations",
          "federation_location_proofs", "hard_case_events", "wholeness_witness_corpus")


def rows(fresh_db):
    return [int(fresh_db.sql(f"SELECT COUNT(*) FROM {fresh_db.table(t)}")[0][0]) for t in TABLES]


# (call with a registered declarer key and the long text, the name of the refused text)
CALLS = [
    (lambda e, k, t: put(e, goal(1, k, scope={"kind": "cohort", "cohort_id": t})), "cohort_id"),
    (lambda e, k, t: put(e, goal(1, t)), "declared_by_key_id"),
    (lambda e, k, t: e.update_peer_alias("peer-1", json.dumps(t)), "alias"),
    (lambda e, k, t: add_peer(e, key_id=t), "key_id"),
    (lambda e, k, t: add_peer(e, "peer-2", pub=t), "pubkey_ed25519_base64"),
    (lambda e, k, t: add_peer(e, "peer-2", identity_type=t), "identity_type"),
    (lambda e, k, t: e.put_public_key(key_record(t)), "key_id"),
    (lambda e, k, t: e.put_public_key(key_record(pubkey_ed25519_base64=t)), "pubkey_ed25519_base64"),
    (lambda e, k, t: e.put_public_key(key_record(identity_type=t)), "identity_type"),
    (lambda e, k, t: e.put_public_key(key_record(identity_ref=t)), "identity_ref"),
    (lambda e, k, t: e.put_public_key(key_record(scrub_key_id=t)), "scrub_key_id"),
    (lambda e, k, t: put_org(e, org_id=t), "org_id"),
    (lambda e, k, t: put_org(e, attestation_id=t), "attestation_id"),
    (lambda e, k, t: put_member(e, user_id=t), "user_id"),
    (lambda e, k, t: put_member(e, org_id=t), "org_id"),
    (lambda e, k, t: put_member(e, attestation_id=t), "attestation_id"),
    (lambda e, k, t: put_partner(e, license_id=t), "license_id"),
    (lambda e, k, t: put_partner(e, attestation_id=t), "attestation_id"),
]
CALL_IDS = ["goal_cohort", "goal_declarer", "peer_alias", "peer_key_id", "peer_pubkey", "peer_identity_type",
            "key_id", "key_pubkey", "key_identity_type", "key_identity_ref", "key_scrub_key_id", "org_id",
            "org_attestation_id", "member_user_id", "member_org_id", "member_attestation_id", "partner_license_id",
            "partner_attestation_id"]

LONG_TEXTS = [(random_text(3000), 3000), (random_text(513), 513), ("\u00e9" * 257, 514)]
LONG_IDS = ["3000", "513", "two_byte_letters"]


@pytest.mark.parametrize("call, name", CALLS, ids=CALL_IDS)
@pytest.mark.parametrize("text, size", LONG_TEXTS, ids=LONG_IDS)
def test_a_text_past_the_limit_is_refused_before_any_work(eng, fresh_db, caplog, call, name, text, size):
    add_peer(eng)
    declarer = key(eng)
    before = rows(fresh_db)
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError, match="^federation_invalid_argument$"):
        call(eng, declarer, text)
    assert f"invalid argument: {name} is longer than 512 bytes (got {size})" in caplog.text
    assert rows(fresh_db) == before


def test_texts_of_512_bytes_are_stored_alike_on_both_backends(eng, fresh_db):
    cohort, alias, peer = random_text(512), random_text(510) + "\u00e9", random_text(512)
    assert {len(t.encode()) for t in (cohort, alias, peer)} == {512}
    put(eng, goal(1, key(eng), scope={"kind": "cohort", "cohort_id": cohort}))
    assert json.loads(eng.quarnnode_get_goal_json(uid(1)))["scope"] == {"kind": "cohort", "cohort_id": cohort}
    add_peer(eng, key_id=peer, pub=random_text(512), identity_type=random_text(512))
    eng.update_peer_alias(peer, json.dumps(alias))
    assert json.loads(eng.peer_metadata_for_json(peer))["alias"] == alias


# ---- through the directory capsule ----------------------------------------------------------------

PUT_LOCATION_PROOF, PUT_DESTINATION, RECORD_HARD_CASE, PUT_WITNESS = 32, 98, 101, 103


def slot(capsule, number, *args):
    rc, text = probe.directory_call(capsule, number, json.dumps(list(args)))
    return rc, json.loads(text)


def destination(**fields):
    return dict({"occurrence_key_id": "key-1", "transport_kind": "tcp", "destination": "10.0.0.1:7000",
                 "asserted_at": "2026-01-02T03:04:05Z"}, **fields)


def location_proof(subject_key_id="key-1"):
    return {"subject_key_id": subject_key_id, "cell_id": "872830828ffffff", "cell_resolution": 7,
            "asserted_at": "2026-01-02T03:04:05Z", "valid_until": None, "attestation_evidence": None,
            "withdrawn_at": None}


def hard_case(**fields):
    return dict({"event_id": "ev-1", "kind": "probe", "target_key_id": "key-1", "subject_key_id": None,
                 "detail": {}, "emitted_at": "2026-02-03T04:05:06Z"}, **fields)


def witness_args(e, peer_id):
    """A witness of `peer_id` signed by the engine's own hybrid identity, as the witness slot takes it."""
    root, namespaces = hashlib.sha256(b"root").digest(), ["federation"]

    def text(t):
        return struct.pack(">I", len(t.encode())) + t.encode()
    preimage = (b"WW-PREIMAGE-v1\0\0" + text(peer_id) + struct.pack(">Q", 1) + root + struct.pack(">II", 0, 1)
                + b"".join(text(n) for n in namespaces) + struct.pack(">QH", 1000, 1))
    classical = e.local_sign(preimage)
    pq = e.local_pqc_sign(preimage + classical)
    w = {"peer_id": peer_id, "epoch_id": 1, "merkle_root": root.hex(), "leaf_count": 0,
         "claim_namespaces": namespaces, "observed_at_unix_ms": 1000, "witness_version": 1}
    return [w, base64.b64encode(classical).decode(), base64.b64encode(pq).decode(), "lpk",
            e.local_public_key_b64(), e.local_pqc_public_key_b64(), None]


# (slot, its arguments with the long text, the name of the refused text)
SLOTS = [
    (PUT_DESTINATION, lambda e, t: [destination(destination=t)], "destination"),
    (PUT_DESTINATION, lambda e, t: [destination(transport_kind=t)], "transport_kind"),
    (PUT_DESTINATION, lambda e, t: [destination(occurrence_key_id=t)], "occurrence_key_id"),
    (PUT_LOCATION_PROOF, lambda e, t: [location_proof(t)], "subject_key_id"),
    (RECORD_HARD_CASE, lambda e, t: [hard_case(event_id=t)], "event_id"),
    (RECORD_HARD_CASE, lambda e, t: [hard_case(kind=t)], "kind"),
    (RECORD_HARD_CASE, lambda e, t: [hard_case(target_key_id=t)], "target_key_id"),
    (PUT_WITNESS, lambda e, t: witness_args(e, t), "peer_id"),
]
SLOT_IDS = ["destination", "transport_kind", "occurrence_key_id", "location_subject", "hard_case_id",
            "hard_case_kind", "hard_case_target", "witness_peer"]


@pytest.mark.parametrize("number, args, name", SLOTS, ids=SLOT_IDS)
@pytest.mark.parametrize("text, size", LONG_TEXTS, ids=LONG_IDS)
def test_a_slot_text_past_the_limit_is_refused_before_any_work(eng, fresh_db, number, args, name, text, size):
    eng.put_public_key(key_record())
    capsule = eng.federation_directory_capsule()
    before = rows(fresh_db)
    message = f"invalid argument: {name} is longer than 512 bytes (got {size})"
    assert slot(capsule, number, *args(eng, text)) == (-1, {"kind": "federation_invalid_argument", "message": message})
    assert rows(fresh_db) == before


def test_record_and_slot_texts_of_512_bytes_are_stored_alike_on_both_backends(eng, fresh_db):
    long_key = random_text(512)
    eng.put_public_key(key_record(long_key, identity_type=random_text(512), identity_ref=random_text(510) + "\u00e9"))
    assert json.loads(eng.lookup_public_key(long_key))["identity_ref"].endswith("\u00e9")
    org_id = random_text(512)
    put_org(eng, org_id, attestation_id=random_text(512))
    put_member(eng, org_id, random_text(512), attestation_id=random_text(512))
    license_id = random_text(512)
    put_partner(eng, license_id, attestation_id=random_text(512))
    assert [len(json.loads(eng.list_organizations_for(org_id))), len(json.loads(eng.list_org_memberships_for(org_id))),
            len(json.loads(eng.list_partner_records_for(license_id)))] == [1, 1, 1]
    capsule = eng.federation_directory_capsule()
    for number, args in [(PUT_DESTINATION, [destination(occurrence_key_id=long_key, transport_kind=random_text(512),
                                                        destination=random_text(512))]),
                         (PUT_LOCATION_PROOF, [location_proof(long_key)]),
                         (RECORD_HARD_CASE, [hard_case(event_id=random_text(512), kind=random_text(512),
                                                       target_key_id=long_key)]),
                         (PUT_WITNESS, witness_args(eng, random_text(512)))]:
        assert slot(capsule, number, *args) == (0, None), number
    assert rows(fresh_db)[3:] == [1, 1, 1, 1, 1, 1, 1]

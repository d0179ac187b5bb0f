"""Operator-managed peers through the Engine on both backends: adding and re-adding, the metadata
lookup, field updates, soft and hard removal, the refusals of bad arguments, and writers racing on
one peer."""
import json
import threading
import uuid
from datetime import datetime

import pytest
import quarn_dizoziz as q

from peer_support import peer_hash, stored_peer


def instant(text):
    return datetime.fromisoformat(text)


NOT_FOUND = "^federation_peer_not_found$"
CONFLICT = "^federation_conflict$"
INVALID = "^federation_invalid_argument$"
BACKEND = "^federation_backend$"


@pytest.fixture
def eng(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()


def add(eng, key_id, pub="cHVi", identity_type="peer", transport=None, **extra):
    body = {"key_id": key_id, "pubkey_ed25519_base64": pub, "identity_type": identity_type}
    if transport is not None:
        body["transport_identity"] = transport
    body.update(extra)
    return eng.add_peer_record_json(json.dumps(body))


def meta(eng, key_id):
    text = eng.peer_metadata_for_json(key_id)
    return None if text is None else json.loads(text)


def key_row(db, key_id):
    cols = ("algorithm, identity_type, identity_ref, scrub_key_id, scrub_signature_classical, roles, "
            "pubkey_ml_dsa_65_base64, scrub_signature_pqc, valid_until")
    return db.sql(f"SELECT {cols} FROM {db.table('federation_keys')} WHERE key_id = $1".replace(
        "$1", "?" if db.kind == "sqlite" else "$1"), key_id)


def test_fresh_peer_rows_and_lookup(eng, fresh_db):
    assert add(eng, "p1") is None
    assert key_row(fresh_db, "p1") == [("hybrid", "peer", "p1", "p1", "", None, None, None, None)]
    row = meta(eng, "p1")
    assert list(row) == ["key_id", "trust", "inserted_at", "updated_at", "dizoziz_row_hash"]
    assert row["trust"] == "untrusted" and row["inserted_at"] == row["updated_at"]
    assert row["inserted_at"].endswith("Z")
    # The stored hash covers the row as its JSON form shows it.
    assert row["dizoziz_row_hash"] == peer_hash(row) == stored_peer(fresh_db, "p1")["dizoziz_row_hash"]
    # The key row's valid_from and scrub_timestamp are the same instant as the metadata row's times.
    if fresh_db.kind == "sqlite":
        (vf, st), = fresh_db.sql("SELECT valid_from, scrub_timestamp FROM federation_keys WHERE key_id = 'p1'")
        assert vf == st and vf[:-6] + "Z" == row["inserted_at"]
    # Unknown, empty and differently cased key ids answer None.
    for k in ["nobody", "", "P1"]:
        assert eng.peer_metadata_for_json(k) is None


# (first add's transport, second add's transport, outcome)
ADD_AGAIN = [
    (None, None, "same"),
    ("rns:a", "rns:a", "same"),
    ("", "", "same"),
    (None, "rns:a", "conflict"),
    ("rns:a", None, "conflict"),
    ("rns:a", "rns:b", "conflict"),
    ("", None, "conflict"),
]


@pytest.mark.parametrize("first,second,outcome", ADD_AGAIN)
def test_adding_a_live_peer_again(eng, fresh_db, first, second, outcome):
    add(eng, "p", transport=first)
    before = stored_peer(fresh_db, "p")
    if outcome == "same":
        assert add(eng, "p", transport=second) is None
    else:
        with pytest.raises(ValueError, match=CONFLICT):
            add(eng, "p", transport=second)
    assert stored_peer(fresh_db, "p") == before


def test_add_conflicts_on_another_pubkey_and_readds_removed_peers(eng, fresh_db):
    add(eng, "p", pub="cHVi")
    # The key is compared as text: another Base64 spelling of the same bytes is another key.
    for other in ["cHVi=", "b3RoZXI=", "cHV"]:
        with pytest.raises(ValueError, match=CONFLICT):
            add(eng, "p", pub=other)
    # A key row without a metadata row: another key is refused and no metadata row appears.
    add(eng, "bare", pub="x")
    fresh_db.sql(f"DELETE FROM {fresh_db.table('federation_peer_metadata')} WHERE key_id = 'bare'")
    with pytest.raises(ValueError, match=CONFLICT):
        add(eng, "bare", pub="y")
    assert stored_peer(fresh_db, "bare") is None
    for hard in [False, True]:
        with pytest.raises(ValueError, match=NOT_FOUND):
            eng.remove_peer_record("bare", hard)
    assert key_row(fresh_db, "bare") != []
    add(eng, "bare", pub="x")
    assert meta(eng, "bare")["key_id"] == "bare"
    # A soft-removed peer is re-added with its operator fields reset and the new transport identity.
    eng.update_peer_alias("p", '"A"')
    eng.update_peer_notes("p", '"N"')
    eng.update_peer_policy("p", '{"cohort_scope":"x"}')
    eng.update_peer_trust("p", "trusted")
    eng.remove_peer_record("p", False)
    assert eng.peer_metadata_for_json("p") is None
    add(eng, "p", transport="rns:new")
    row = meta(eng, "p")
    assert list(row) == ["key_id", "trust", "transport_identity", "inserted_at", "updated_at", "dizoziz_row_hash"]
    assert row["trust"] == "untrusted" and row["transport_identity"] == "rns:new"
    assert row["dizoziz_row_hash"] == peer_hash(row)


def test_a_registered_key_gets_a_metadata_row_and_stays_unchanged(eng, fresh_db):
    add(eng, "p", identity_type="peer")
    eng.remove_peer_record("p", False)
    add(eng, "p", identity_type="other")
    assert key_row(fresh_db, "p")[0][1] == "peer"
    assert meta(eng, "p")["key_id"] == "p"


DECODE_ERRORS = [
    ("5", "invalid type: integer `5`, expected struct AddPeerRecordPayload at line 1 column 1"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"key_id":"a","key_id":"b"}', "duplicate field `key_id` at line 1 column 23"),
    ('{"pubkey_ed25519_base64":"x"}', "missing field `key_id` at line 1 column 29"),
    ('{"key_id":"a","pubkey_ed25519_base64":"x","identity_type":7}',
     "invalid type: integer `7`, expected a string at line 1 column 59"),
    ('["a","b"]', "invalid length 2, expected struct AddPeerRecordPayload with 4 elements at line 1 column 9"),
    ('["a","b","c","d","e"]', "trailing characters at line 1 column 17"),
]


@pytest.mark.parametrize("payload,message", DECODE_ERRORS, ids=[str(i) for i in range(len(DECODE_ERRORS))])
def test_add_payload_decode_errors(eng, fresh_db, payload, message):
    with pytest.raises(ValueError) as e:
        eng.add_peer_record_json(payload)
    assert str(e.value) == "add_peer_record_json decode: " + message
    assert key_row(fresh_db, "a") == []


def test_add_payload_forms_and_refusals(eng, fresh_db):
    # Unknown members are skipped; the array form takes three or four values.
    eng.add_peer_record_json('{"key_id":"a","pubkey_ed25519_base64":"x","identity_type":"t","zz":[1,{}]}')
    eng.add_peer_record_json('["b","x","t"]')
    eng.add_peer_record_json('["c","x","t",null]')
    for k in "abc":
        assert "transport_identity" not in meta(eng, k)
    # A key id of blanks is stored as given.
    add(eng, "  ")
    assert meta(eng, "  ")["key_id"] == "  "
    for body in [dict(key_id=""), dict(pubkey_ed25519_base64=""), dict(identity_type=""),
                 dict(key_id="n\0x"), dict(transport_identity="t\0x")]:
        payload = {"key_id": "z", "pubkey_ed25519_base64": "x", "identity_type": "t"}
        payload.update(body)
        with pytest.raises(ValueError, match=INVALID):
            eng.add_peer_record_json(json.dumps(payload))
    # The table refuses a tovrel holder without evidence; nothing is left behind.
    with pytest.raises(RuntimeError, match=BACKEND):
        add(eng, "holder", identity_type="tovrel_holder")
    assert key_row(fresh_db, "holder") == [] and eng.peer_metadata_for_json("holder") is None
    with pytest.raises(TypeError):
        eng.add_peer_record_json(b"{}")


def insert_attestation(db, attesting, attested, scrub):
    if db.kind == "sqlite":
        db.sql("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
               "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES "
               "(?, ?, ?, 'vouch', '2024-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?, '2024-01-01T00:00:00+00:00', 'h')",
               str(uuid.uuid4()), attesting, attested, scrub)
    else:
        db.sql("INSERT INTO quarnvorn.federation_attestations (attesting_key_id, attested_key_id, attestation_type, "
               "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
               "scrub_timestamp, dizoziz_row_hash) VALUES ($1, $2, 'vouch', '2024-01-01T00:00:00Z', '{}', "
               "'\\x00'::bytea, 'sig', $3, '2024-01-01T00:00:00Z', 'h')", attesting, attested, scrub)


def test_soft_and_hard_removal(eng, fresh_db):
    add(eng, "p", transport="t")
    eng.update_peer_alias("p", '"al"')
    before = stored_peer(fresh_db, "p")
    assert eng.remove_peer_record("p", False) is None
    after = stored_peer(fresh_db, "p")
    assert after["removed_at"] == after["updated_at"] != before["updated_at"]
    assert after["dizoziz_row_hash"] == peer_hash(after)
    assert {k: v for k, v in after.items() if k not in ("removed_at", "updated_at", "dizoziz_row_hash")} == {
        k: v for k, v in before.items() if k not in ("updated_at", "dizoziz_row_hash")}
    if fresh_db.kind == "sqlite":
        (text,), = fresh_db.sql("SELECT removed_at FROM federation_peer_metadata WHERE key_id = 'p'")
        assert text.endswith("+00:00")
    for hard in [False, True]:
        with pytest.raises(ValueError, match=NOT_FOUND):
            eng.remove_peer_record("p", hard)
    assert key_row(fresh_db, "p") != []
    # Hard removal deletes the key row and, by cascade, the metadata row.
    add(eng, "h")
    eng.remove_peer_record(key_id="h", hard=True)
    assert key_row(fresh_db, "h") == [] and stored_peer(fresh_db, "h") is None
    for k in ["h", "nobody", ""]:
        for hard in [False, True]:
            with pytest.raises(ValueError, match=NOT_FOUND):
                eng.remove_peer_record(k, hard)
    for bad in [1, 0, None]:
        with pytest.raises(TypeError):
            eng.remove_peer_record("p", bad)
    with pytest.raises(TypeError):
        eng.remove_peer_record(b"p", True)


def test_hard_removal_refused_while_attestations_name_the_key(eng, fresh_db):
    for k in ["a", "b", "s"]:
        add(eng, k)
    insert_attestation(fresh_db, "a", "a", "s")  # "s" is named only as the scrub key
    for k in ["s", "a"]:
        before = stored_peer(fresh_db, k)
        with pytest.raises(ValueError, match="^federation_hard_remove_with_active_attestations$"):
            eng.remove_peer_record(k, True)
        assert stored_peer(fresh_db, k) == before
    eng.remove_peer_record("b", True)
    eng.remove_peer_record("s", False)
    assert eng.peer_metadata_for_json("s") is None


# (method, argument, member, expected value in the lookup; absent = member left out)
UPDATES = [
    ("update_peer_alias", '"my-peer"', "alias", "my-peer"),
    ("update_peer_alias", '""', "alias", ""),
    ("update_peer_alias", " null ", "alias", "absent"),
    ("update_peer_alias", '\n"\\u00e9 "\t', "alias", "\u00e9 "),
    ("update_peer_notes", '"contact ops"', "notes", "contact ops"),
    ("update_peer_notes", "null", "notes", "absent"),
    ("update_peer_trust", "blocked", "trust", "blocked"),
    ("update_peer_trust", "restricted", "trust", "restricted"),
    ("update_peer_trust", "untrusted", "trust", "untrusted"),
    ("update_peer_policy", "null", "policy_blob", None),
    ("update_peer_policy", ' {"b":1,"a":2,"a":[3]} ', "policy_blob", {"a": [3], "b": 1}),
    ("update_peer_policy", '"bare"', "policy_blob", "bare"),
]


@pytest.mark.parametrize("method,argument,member,expected", UPDATES, ids=[f"{m}-{i}" for i, (m, *_) in enumerate(UPDATES)])
def test_field_updates(eng, fresh_db, method, argument, member, expected):
    add(eng, "p", transport="t")
    eng.update_peer_alias("p", '"old"')
    eng.update_peer_notes("p", '"old notes"')
    before = meta(eng, "p")
    assert getattr(eng, method)("p", argument) is None
    row = meta(eng, "p")
    if expected == "absent":
        assert member not in row
    else:
        assert row[member] == expected
    # Only the named field, updated_at and the hash change; the hash covers the row as stored.
    changed = {k for k in set(row) | set(before) if row.get(k) != before.get(k)}
    assert changed <= {member, "updated_at", "dizoziz_row_hash"}
    # Times are written with 0, 3 or 6 fraction digits: compare them as instants, not as texts.
    assert instant(row["updated_at"]) >= instant(before["updated_at"]) and "removed_at" not in row
    assert row["dizoziz_row_hash"] == peer_hash(row) == stored_peer(fresh_db, "p")["dizoziz_row_hash"]


def test_policy_text_is_kept_exactly_alike(eng, fresh_db):
    add(eng, "p")
    eng.update_peer_policy("p", '{"b": 1.50, "a": 1E2, "c": "x"}')
    assert eng.peer_metadata_for_json("p").count('"policy_blob":{"a":1E2,"b":1.50,"c":"x"}') == 1
    col = "policy_blob" if fresh_db.kind == "sqlite" else "policy_blob::text"
    assert fresh_db.sql(f"SELECT {col} FROM {fresh_db.table('federation_peer_metadata')} WHERE key_id = 'p'") == [
        ('{"a":1E2,"b":1.50,"c":"x"}',)]
    # Setting a value already stored still moves updated_at and rewrites the hash.
    eng.update_peer_policy("p", "null")
    eng.update_peer_policy("p", "null")
    assert meta(eng, "p")["policy_blob"] is None
    assert fresh_db.sql(f"SELECT {col} FROM {fresh_db.table('federation_peer_metadata')} WHERE key_id = 'p'") == [
        ("null",)]


ARGUMENT_ERRORS = [
    ("update_peer_alias", "my-peer", "alias_json decode: expected value at line 1 column 1"),
    ("update_peer_notes", "", "notes_json decode: EOF while parsing a value at line 1 column 0"),
    ("update_peer_alias", "5", "alias_json decode: invalid type: integer `5`, expected a string at line 1 column 1"),
    ("update_peer_alias", '"a" y', "alias_json decode: trailing characters at line 1 column 5"),
    ("update_peer_alias", "[]", "alias_json decode: invalid type: sequence, expected a string at line 1 column 1"),
    ("update_peer_trust", "Trusted", "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got Trusted)"),
    ("update_peer_trust", " trusted", "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got  trusted)"),
    ("update_peer_trust", "", "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got )"),
    ("update_peer_policy", "", "policy_json decode: EOF while parsing a value at line 1 column 0"),
    ("update_peer_policy", "{} x", "policy_json decode: trailing characters at line 1 column 4"),
    ("update_peer_policy", "[" * 128 + "]" * 128, "policy_json decode: recursion limit exceeded at line 1 column 128"),
]


@pytest.mark.parametrize("method,argument,message", ARGUMENT_ERRORS, ids=[str(i) for i in range(len(ARGUMENT_ERRORS))])
def test_argument_errors_come_before_storage(eng, fresh_db, method, argument, message):
    add(eng, "p")
    before = stored_peer(fresh_db, "p")
    for key in ["p", "nobody"]:
        with pytest.raises(ValueError) as e:
            getattr(eng, method)(key, argument)
        assert str(e.value) == message
    assert stored_peer(fresh_db, "p") == before


def test_updates_of_absent_peers_and_nul(eng, fresh_db):
    add(eng, "p")
    add(eng, "gone")
    eng.remove_peer_record("gone", False)
    removed = stored_peer(fresh_db, "gone")
    calls = [("update_peer_alias", '"a"'), ("update_peer_notes", "null"), ("update_peer_trust", "trusted"),
             ("update_peer_policy", "{}")]
    for method, argument in calls:
        for key in ["gone", "nobody", ""]:
            with pytest.raises(ValueError, match=NOT_FOUND):
                getattr(eng, method)(key, argument)
    assert stored_peer(fresh_db, "gone") == removed and stored_peer(fresh_db, "nobody") is None
    # Text holding U+0000 never reaches storage.
    for method, argument in [("update_peer_alias", '"a\\u0000"'), ("update_peer_notes", '"\\u0000"'),
                             ("update_peer_policy", '{"k\\u0000":1}'), ("update_peer_policy", '["\\u0000"]')]:
        with pytest.raises(ValueError, match=INVALID):
            getattr(eng, method)("p", argument)
    with pytest.raises(ValueError, match=INVALID):
        eng.update_peer_trust("p\0x", "trusted")
    with pytest.raises(ValueError, match=INVALID):
        eng.peer_metadata_for_json("p\0x")
    eng.update_peer_policy("p", "[" * 127 + "]" * 127)
    assert "policy_blob" in meta(eng, "p")


def test_closed_engine_order(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    e.close()
    with pytest.raises(q.EngineClosed):
        e.update_peer_trust("p", "Bad")
    with pytest.raises(q.EngineClosed):
        e.add_peer_record_json("not json")
    with pytest.raises(TypeError):
        e.update_peer_trust(5, "Bad")
    with pytest.raises(TypeError):
        e.add_peer_record_json(None)


def test_update_racing_soft_removal_stores_a_consistent_row(eng, fresh_db):
    for i in range(15):
        key = f"r{i}"
        add(eng, key)
        barrier = threading.Barrier(2)
        errors = []

        def update():
            barrier.wait()
            try:
                eng.update_peer_notes(key, f'"n{i}"')
            except ValueError as e:
                errors.append(str(e))

        def remove():
            barrier.wait()
            eng.remove_peer_record(key, False)

        threads = [threading.Thread(target=update), threading.Thread(target=remove)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        row = stored_peer(fresh_db, key)
        # Either the update came first (its notes kept under the removal) or it found the peer gone.
        assert "removed_at" in row
        assert row["dizoziz_row_hash"] == peer_hash(row)
        assert errors in ([], ["federation_peer_not_found"])
        assert ("notes" in row) == (errors == [])


def test_two_first_adds_of_one_peer_both_succeed(eng, fresh_db):
    for i in range(15):
        key = f"d{i}"
        barrier = threading.Barrier(2)
        failures = []

        def run():
            barrier.wait()
            try:
                add(eng, key, transport="t")
            except Exception as e:  # noqa: BLE001 - any failure is the fault under test
                failures.append(repr(e))

        threads = [threading.Thread(target=run) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert meta(eng, key)["transport_identity"] == "t"

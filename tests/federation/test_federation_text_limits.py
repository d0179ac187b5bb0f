"""The caller's texts that the directory indexes without a signed record to bound them (a goal's
declarer and cohort, a peer's alias, and the key id, public key and identity type of a peer an
operator adds) hold at most 512 bytes of UTF-8, the limit of every key text the stores index. A
longer one is refused as federation_invalid_argument before any work, alike on both backends:
PostgreSQL could not index it, and SQLite would have stored it."""
import base64
import json
import logging
import os

import pytest
import quarn_dizoziz as q

from test_goals import goal, key, put, uid


@pytest.fixture
def eng(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def add_peer(e, key_id="peer-1", pub="cHVi", identity_type="peer"):
    return e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": pub,
                                              "identity_type": identity_type}))


def rows(fresh_db):
    return [int(fresh_db.sql(f"SELECT COUNT(*) FROM {fresh_db.table(t)}")[0][0])
            for t in ("goals", "federation_keys", "federation_peer_metadata")]


# (call with a registered declarer key and the long text, the name of the refused text)
CALLS = [
    (lambda e, k, t: put(e, goal(1, k, scope={"kind": "cohort", "cohort_id": t})), "cohort_id"),
    (lambda e, k, t: put(e, goal(1, t)), "declared_by_key_id"),
    (lambda e, k, t: e.update_peer_alias("peer-1", json.dumps(t)), "alias"),
    (lambda e, k, t: add_peer(e, key_id=t), "key_id"),
    (lambda e, k, t: add_peer(e, "peer-2", pub=t), "pubkey_ed25519_base64"),
    (lambda e, k, t: add_peer(e, "peer-2", identity_type=t), "identity_type"),
]
CALL_IDS = ["goal_cohort", "goal_declarer", "peer_alias", "peer_key_id", "peer_pubkey", "peer_identity_type"]


@pytest.mark.parametrize("call, name", CALLS, ids=CALL_IDS)
@pytest.mark.parametrize("text, size", [(random_text(3000), 3000), (random_text(513), 513),
                                        ("\u00e9" * 257, 514)], ids=["3000", "513", "two_byte_letters"])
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

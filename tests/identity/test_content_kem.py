"""The content-KEM identity: minted once per database, private halves sealed under a content master
that lives in the key store's secure blob storage, never in the database."""
import base64
import json
import os
import subprocess
import sys
import threading

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DESCRIPTOR_PREFIX = "secure-blob:"
LEGACY_DESCRIPTOR = "software content-at-rest master (no hardware seed wired)"


def engine(db, seeds, **kw):
    ed, pq = seeds
    return q.Engine(db.dsn, "k", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pq",
                    local_pqc_key_path=pq, **kw)


def aggregate(e, *args):
    return json.loads(e.local_identity_aggregate(*args))


def master_rows(db):
    return db.sql(f"SELECT key_kind, master_key_b64, descriptor FROM {db.table('federation_content_master')}")


def identity_rows(db):
    return db.sql(
        "SELECT key_kind, content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, "
        "content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 "
        f"FROM {db.table('federation_content_kem_identity')}")


def blob_master(key_dir, descriptor):
    """The content master as the key store keeps it: a QBL1 blob under the service's master key."""
    assert descriptor.startswith(DESCRIPTOR_PREFIX)
    name = descriptor[len(DESCRIPTOR_PREFIX):]
    with open(os.path.join(key_dir, "quarn-content-master.master.key"), "rb") as f:
        store_key = f.read()
    with open(os.path.join(key_dir, name + ".blob"), "rb") as f:
        blob = f.read()
    assert blob[:4] == b"QBL1"
    return AESGCM(store_key).decrypt(blob[4:16], blob[16:], name.encode())


def unseal(master, sealed_b64):
    raw = base64.b64decode(sealed_b64, validate=True)
    return AESGCM(master).decrypt(raw[:12], raw[12:], None)


def test_a_fresh_database_gets_one_identity_and_no_master_in_the_clear(fresh_db, seeds, key_dir):
    a = aggregate(engine(fresh_db, seeds))
    [(kind, master_b64, descriptor)] = master_rows(fresh_db)
    assert kind == "software"
    assert master_b64 is None
    assert descriptor.startswith(DESCRIPTOR_PREFIX)
    [(ikind, x_pub, k_pub, x_sealed, k_sealed)] = identity_rows(fresh_db)
    assert ikind == "software"
    assert (a["content_x25519_pubkey_b64"], a["content_ml_kem_768_pubkey_b64"]) == (x_pub, k_pub)
    assert len(x_pub) == 44 and len(base64.b64decode(x_pub)) == 32
    assert len(k_pub) == 1580 and len(base64.b64decode(k_pub)) == 1184
    assert (len(x_sealed), len(k_sealed)) == (80, 124)
    assert (len(base64.b64decode(x_sealed)), len(base64.b64decode(k_sealed))) == (60, 92)

    master = blob_master(key_dir, descriptor)
    assert len(master) == 32
    secret = unseal(master, x_sealed)
    assert len(secret) == 32
    public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert base64.b64encode(public).decode() == x_pub
    assert len(unseal(master, k_sealed)) == 64


def test_later_calls_and_restarts_return_the_same_keys(fresh_db, seeds):
    first = aggregate(engine(fresh_db, seeds))
    before = (master_rows(fresh_db), identity_rows(fresh_db))
    again = aggregate(engine(fresh_db, seeds))
    q.reset_engine()
    restarted = aggregate(engine(fresh_db, seeds))
    for a in (again, restarted):
        for k in ("content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64", "identity_hash"):
            assert a[k] == first[k]
    assert (master_rows(fresh_db), identity_rows(fresh_db)) == before


def test_a_master_row_from_an_older_writer_is_used_as_it_is(fresh_db, seeds):
    # Applying the migrations first: the engine's first open.
    e = engine(fresh_db, seeds)
    master = bytes(range(7, 39))
    fresh_db.sql(f"INSERT INTO {fresh_db.table('federation_content_master')} (id, key_kind, master_key_b64, descriptor)"
                 " VALUES (0, 'software', $1, $2)", base64.b64encode(master).decode(), LEGACY_DESCRIPTOR)
    aggregate(e)
    [(_, x_pub, _, x_sealed, k_sealed)] = identity_rows(fresh_db)
    secret = unseal(master, x_sealed)
    public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert base64.b64encode(public).decode() == x_pub
    assert len(unseal(master, k_sealed)) == 64
    assert master_rows(fresh_db) == [("software", base64.b64encode(master).decode(), LEGACY_DESCRIPTOR)]


@pytest.mark.parametrize("stored", [None, base64.b64encode(bytes(16)).decode(), "not base64!"])
def test_an_unusable_master_fails_every_call_and_writes_no_identity(fresh_db, seeds, stored, caplog):
    e = engine(fresh_db, seeds)
    fresh_db.sql(f"INSERT INTO {fresh_db.table('federation_content_master')} (id, key_kind, master_key_b64, descriptor)"
                 " VALUES (0, 'hardware', $1, $2)" if stored is not None else
                 f"INSERT INTO {fresh_db.table('federation_content_master')} (id, key_kind, descriptor)"
                 " VALUES (0, 'hardware', $1)", *([stored, LEGACY_DESCRIPTOR] if stored is not None
                                                  else [LEGACY_DESCRIPTOR]))
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            e.local_identity_aggregate()
        assert str(info.value) == "blob_backend"
    assert identity_rows(fresh_db) == []


def test_a_master_blob_that_is_gone_fails_with_its_name(fresh_db, seeds, key_dir):
    e = engine(fresh_db, seeds)
    fresh_db.sql(f"INSERT INTO {fresh_db.table('federation_content_master')} (id, key_kind, descriptor)"
                 " VALUES (0, 'software', $1)", DESCRIPTOR_PREFIX + "content-master-missing")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        e.local_identity_aggregate()
    assert identity_rows(fresh_db) == []


def test_an_identity_written_before_the_master_is_returned_unchanged(fresh_db, seeds):
    e = engine(fresh_db, seeds)
    x_pub = base64.b64encode(bytes([5]) * 32).decode()
    k_pub = base64.b64encode(bytes([6]) * 1184).decode()
    fresh_db.sql(f"INSERT INTO {fresh_db.table('federation_content_kem_identity')} (id, key_kind, "
                 "content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
                 "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', $1, $2, 'x', 'y')", x_pub, k_pub)
    a = aggregate(e)
    assert (a["content_x25519_pubkey_b64"], a["content_ml_kem_768_pubkey_b64"]) == (x_pub, k_pub)
    assert len(master_rows(fresh_db)) == 1


def test_racing_threads_agree_on_one_identity(fresh_db, seeds, key_dir):
    e = engine(fresh_db, seeds)
    results, errors = [], []
    start = threading.Barrier(8)

    def call():
        try:
            start.wait()
            results.append(aggregate(e))
        except Exception as ex:  # pragma: no cover - reported below
            errors.append(ex)

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len({(r["content_x25519_pubkey_b64"], r["content_ml_kem_768_pubkey_b64"]) for r in results}) == 1
    [(_, _, descriptor)] = master_rows(fresh_db)
    [(_, x_pub, _, x_sealed, _)] = identity_rows(fresh_db)
    assert x_pub == results[0]["content_x25519_pubkey_b64"]
    # Whoever wrote the identity sealed it under the master that was stored.
    unseal(blob_master(key_dir, descriptor), x_sealed)


RACER = r"""
import json, sys
import quarn_dizoziz as q
dsn, ed, pq = sys.argv[1:4]
sys.stdin.readline()
e = q.Engine(dsn, "k", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pq", local_pqc_key_path=pq)
a = json.loads(e.local_identity_aggregate())
print(a["content_x25519_pubkey_b64"], a["content_ml_kem_768_pubkey_b64"])
"""


def test_racing_processes_agree_on_one_identity(fresh_db, seeds, key_dir):
    # The engines migrate the database one at a time; the race is on the first identity call.
    engine(fresh_db, seeds)
    q.reset_engine()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    procs = [subprocess.Popen([sys.executable, "-c", RACER, fresh_db.dsn, *seeds], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for _ in range(4)]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        outs.append(out.strip())
    assert len(set(outs)) == 1
    [(_, _, descriptor)] = master_rows(fresh_db)
    [(_, x_pub, k_pub, x_sealed, _)] = identity_rows(fresh_db)
    assert outs[0] == f"{x_pub} {k_pub}"
    unseal(blob_master(key_dir, descriptor), x_sealed)

"""Federation key reads per backend: lookup_public_key calls/s beside the same primary-key SELECT run
raw (Python's sqlite3 on a separate file, or libpq through ctypes), list_federation_keys rows/s over
100,000 keys with and without the cohort filter, and root_binding on a 64-link chain beside 65 raw
lookups and 64 raw Ed25519 verifies. Prints figures; asserts nothing.

    QUARN_BUILD_PYTHON_DIR=build/python [QUARN_TEST_PG_DSN=...] /usr/bin/python3 bench/bench_keys.py
"""
import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

sys.path.insert(0, os.environ.get("QUARN_BUILD_PYTHON_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import quarn_dizoziz as q  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402

print(f"bench_keys: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)

LOOKUPS = int(os.environ.get("BENCH_LOOKUPS", "20000"))
KEYS = int(os.environ.get("BENCH_KEYS", "100000"))
PAGE = 10000
COLUMNS = ("key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
           "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
           "attestation_evidence")


def b64(data):
    return base64.b64encode(data).decode()


def public_bytes(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def record(key_id, private, signer_id, signer, identity_type="agent"):
    envelope = {"purpose": "federation", "key_id": key_id}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    return json.dumps({"record": {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public_bytes(private)), "algorithm": "hybrid",
        "identity_type": identity_type, "identity_ref": "ref-" + key_id, "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(signer.sign(body)), "scrub_key_id": signer_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": []}})


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---- raw baselines ---------------------------------------------------------------------------------

class RawSqlite:
    """The same table and primary-key SELECT on a file of its own (never the engine's file)."""

    def __init__(self, path, rows):
        self.con = sqlite3.connect(path)
        self.con.execute(f"CREATE TABLE federation_keys (key_id TEXT PRIMARY KEY, pubkey_ed25519_base64 TEXT, "
                         "pubkey_ml_dsa_65_base64 TEXT, algorithm TEXT, identity_type TEXT, identity_ref TEXT, "
                         "valid_from TEXT, valid_until TEXT, registration_envelope TEXT, original_content_hash BLOB, "
                         "scrub_signature_classical TEXT, scrub_signature_pqc TEXT, scrub_key_id TEXT, "
                         "scrub_timestamp TEXT, pqc_completed_at TEXT, dizoziz_row_hash TEXT, roles TEXT, "
                         "attestation_evidence TEXT)")
        self.con.executemany("INSERT INTO federation_keys VALUES (?, ?, NULL, 'hybrid', 'agent', ?, "
                             "'2026-01-01T00:00:00+00:00', NULL, '{}', ?, 'sig', NULL, ?, "
                             "'2026-01-01T00:00:00+00:00', NULL, 'h', NULL, NULL)", rows)
        self.con.commit()
        self.sql = f"SELECT {COLUMNS} FROM federation_keys WHERE key_id = ?"

    def lookup(self, key_id):
        return self.con.execute(self.sql, (key_id,)).fetchone()


class RawLibpq:
    """libpq through ctypes: one prepared primary-key SELECT, executed and cleared per call."""

    def __init__(self, dsn):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQconnectdb.restype = ctypes.c_void_p
        lib.PQconnectdb.argtypes = [ctypes.c_char_p]
        lib.PQstatus.argtypes = [ctypes.c_void_p]
        lib.PQprepare.restype = ctypes.c_void_p
        lib.PQprepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        lib.PQexecPrepared.restype = ctypes.c_void_p
        lib.PQexecPrepared.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p, ctypes.c_void_p,
                                       ctypes.c_int]
        lib.PQntuples.argtypes = [ctypes.c_void_p]
        lib.PQclear.argtypes = [ctypes.c_void_p]
        lib.PQfinish.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.conn = lib.PQconnectdb(dsn.encode())
        if lib.PQstatus(self.conn) != 0:
            raise RuntimeError("libpq connect failed")
        sql = f"SELECT {COLUMNS} FROM quarnvorn.federation_keys WHERE key_id = $1".encode()
        lib.PQclear(lib.PQprepare(self.conn, b"lookup", sql, 1, None))
        self.params = (ctypes.c_char_p * 1)()

    def lookup(self, key_id):
        self.params[0] = key_id.encode()
        res = self.lib.PQexecPrepared(self.conn, b"lookup", 1, self.params, None, None, 0)
        n = self.lib.PQntuples(res)
        self.lib.PQclear(res)
        return n

    def close(self):
        self.lib.PQfinish(self.conn)


# ---- bulk fill ---------------------------------------------------------------------------------------

FILL_SQLITE = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=60)
n = int(sys.argv[2])
con.execute("BEGIN")
con.execute('''INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref,
  valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp,
  dizoziz_row_hash)
  WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i + 1 < ?1)
  SELECT printf('bulk-%06d', i), 'AAAA', 'hybrid', 'agent', 'ref', printf('2026-01-01T00:%02d:%02d+00:00', (i / 60) % 60, i % 60),
         '{}', X'00', 'sig', printf('bulk-%06d', i), '2026-01-01T00:00:00+00:00', 'h' FROM s''', (n,))
con.execute('''INSERT INTO federation_peer_metadata (key_id, trust, policy_blob, dizoziz_row_hash)
  SELECT key_id, 'untrusted', '{"cohort_scope":"bench"}', 'h'
  FROM federation_keys WHERE key_id LIKE 'bulk-%' AND CAST(substr(key_id, 6) AS INTEGER) % 2 = 0''')
con.commit()
"""

FILL_PG = """
INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref,
  valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp,
  dizoziz_row_hash)
SELECT format('bulk-%s', lpad(i::text, 6, '0')), 'AAAA', 'hybrid', 'agent', 'ref',
       timestamptz '2026-01-01T00:00:00Z' + make_interval(secs => i % 3600), '{}', '\\x00', 'sig',
       format('bulk-%s', lpad(i::text, 6, '0')), timestamptz '2026-01-01T00:00:00Z', 'h'
FROM generate_series(0, :n - 1) AS i;
INSERT INTO quarnvorn.federation_peer_metadata (key_id, trust, policy_blob, dizoziz_row_hash)
SELECT key_id, 'untrusted', '{"cohort_scope":"bench"}', 'h'
FROM quarnvorn.federation_keys WHERE key_id LIKE 'bulk-%' AND substr(key_id, 6)::int % 2 = 0;
"""


def fill(kind, dsn, path):
    if kind == "sqlite":
        subprocess.run([sys.executable, "-c", FILL_SQLITE, path, str(KEYS)], check=True)
    else:
        subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-v", f"n={KEYS}"], input=FILL_PG,
                       text=True, check=True, capture_output=True)


# ---- the figures ---------------------------------------------------------------------------------

def bench_backend(kind, dsn, path=None):
    print(f"== {kind}")
    q.reset_engine()
    q.Engine(dsn, "bench-keys").close()  # migrate
    q.reset_engine()
    fill(kind, dsn, path)
    e = q.Engine(dsn, "bench-keys")

    # A 64-link chain through the key write, rooted at a steward.
    privates = [Ed25519PrivateKey.generate() for _ in range(64)]
    ids = [f"chain-{uuid.uuid4().hex[:8]}-{i}" for i in range(64)]
    e.put_public_key(record(ids[63], privates[63], ids[63], privates[63], "steward"))
    for i in range(62, -1, -1):
        e.put_public_key(record(ids[i], privates[i], ids[i + 1], privates[i + 1]))

    probe = [f"bulk-{i:06d}" for i in range(0, KEYS, max(1, KEYS // LOOKUPS))][:LOOKUPS]
    with tempfile.TemporaryDirectory() as d:
        if kind == "sqlite":
            raw = RawSqlite(os.path.join(d, "raw.db"),
                            [(k, "AAAA", "ref", b"\x00", k) for k in probe] +
                            [(k, "AAAA", "ref", b"\x00", k) for k in ids])
        else:
            raw = RawLibpq(dsn)

        def engine_loop():
            for k in probe:
                e.lookup_public_key(k)

        def raw_loop():
            for k in probe:
                raw.lookup(k)

        t_engine, t_raw = best_of(engine_loop), best_of(raw_loop)
        print(f"lookup_public_key        : {rate(len(probe), t_engine):10.0f} calls/s")
        print(f"raw primary-key SELECT   : {rate(len(probe), t_raw):10.0f} calls/s"
              f"   (engine/raw {t_raw / t_engine:5.2f}x, goal >= 0.8x)")

        for label, flt in (("no filter", "{}"), ("cohort filter", '{"cohort_scope":"bench"}')):
            def listing():
                cursor, rows = None, 0
                while True:
                    page = json.loads(e.list_federation_keys(flt, cursor, PAGE, None))
                    rows += len(page["items"])
                    if page["next_cursor"] is None:
                        return rows
                    cursor = json.dumps(page["next_cursor"])
            t0 = time.perf_counter()
            rows = listing()
            dt = time.perf_counter() - t0
            print(f"list_federation_keys     : {rate(rows, dt):10.0f} rows/s ({label}, {rows} rows, pages of {PAGE})")

        claimed = b64(public_bytes(privates[0]))
        verdict = json.loads(e.root_binding(ids[0], claimed))["verdict"]
        t_bind = best_of(lambda: e.root_binding(ids[0], claimed), 5)
        bodies = [json.dumps({"purpose": "federation", "key_id": k}, sort_keys=True, separators=(",", ":")).encode()
                  for k in ids]
        sigs = [privates[min(i + 1, 63)].sign(bodies[i]) for i in range(64)]
        pubs = [Ed25519PublicKey.from_public_bytes(public_bytes(privates[min(i + 1, 63)])) for i in range(64)]
        lookups = [ids[0]] + ids

        def raw_binding():
            for k in lookups:
                raw.lookup(k)
            for i in range(64):
                pubs[i].verify(sigs[i], bodies[i])
        t_raw_bind = best_of(raw_binding, 5)
        print(f"root_binding, 64 links   : {t_bind * 1e3:10.2f} ms ({verdict}; also one read of the chain's revocations)")
        print(f"65 raw lookups + 64 Ed25519 verifies: {t_raw_bind * 1e3:6.2f} ms"
              f"   (engine/raw {t_raw_bind / t_bind:5.2f}x, goal >= 0.8x)")
        if kind != "sqlite":
            raw.close()
    e.close()
    q.reset_engine()


def pg_bench_database(server_dsn):
    """A database of its own on the test server, dropped afterwards."""
    name = "quarn_bench_keys_" + uuid.uuid4().hex[:8]
    subprocess.run(["psql", server_dsn, "-X", "-q", "-c", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    parts = urlsplit(server_dsn)
    return name, urlunsplit(parts._replace(path="/" + name))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "engine.db")
        bench_backend("sqlite", f"sqlite://{path}", path)
    server = os.environ.get("QUARN_TEST_PG_DSN")
    if not server:
        print("== postgres: skipped (set QUARN_TEST_PG_DSN)")
    else:
        name, dsn = pg_bench_database(server)
        try:
            bench_backend("postgres", dsn)
        finally:
            subprocess.run(["psql", server, "-X", "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"],
                           check=False, capture_output=True)

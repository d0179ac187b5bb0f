"""Trust reads beside the same point reads and row loop done raw, in one run.

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_trust.py [--dsn DSN] [--rows 100000]

Seeds --rows trust-grant projection rows by SQL (sqlite3 in a child process, or psql) and one key
with key trust (put_public_key, federation_grant_trust). Then reports:
  * federation_lookup_trust and get_trust_grant calls/s, beside the same SELECT by primary key
    through Python's sqlite3 (in a child process: the engine holds the file) or raw libpq (ctypes);
  * list_trust_grants rows/s over every row, beside a raw loop over the same rows.
Goals: a point read within 1.3x the raw time per call; the listing at least 0.8x the raw row rate.
Prints figures only.
"""
import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

GRANT_COLUMNS = ("grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
                 "chain_event_id, chain_event_hash, tenant_id")
KEY_COLUMNS = "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at"


def gid(n):
    return f"00000000-0000-4000-8000-{n:012d}"


def key_record(key_id):
    private = Ed25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    envelope = {"purpose": "federation", "key_id": key_id}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    b64 = lambda b: base64.b64encode(b).decode()
    return json.dumps({"record": {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": key_id, "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(private.sign(body)),
        "scrub_key_id": key_id, "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": []}})


def seed_sql(rows, sqlite):
    table = "federation_trust_grants" if sqlite else "quarnvorn.federation_trust_grants"
    blob = "X'" + "ab" * 32 + "'" if sqlite else "'\\x" + "ab" * 32 + "'::bytea"
    out = []
    for start in range(0, rows, 5000):
        values = ",".join(
            f"('{gid(n)}', 'grantee-{n % 100}', 'granter-{n}', 'technical', 'scope/{n % 7}', "
            f"'2026-01-01T00:{(n // 60) % 60:02d}:{n % 60:02d}.{n % 1000000:06d}Z', NULL, NULL, NULL, {n}, {blob}, 't')"
            for n in range(start, min(rows, start + 5000)))
        out.append(f"INSERT INTO {table} ({GRANT_COLUMNS}) VALUES {values};")
    return "\n".join(out)


SQLITE_CHILD = r"""
import sqlite3, sys, time, json
path, calls, gid, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
con = sqlite3.connect(path, timeout=30)
out = {}
sql = "SELECT GRANT_COLUMNS FROM federation_trust_grants WHERE grant_id = ?"
t = time.perf_counter()
for _ in range(calls):
    con.execute(sql, (gid,)).fetchone()
out["grant"] = (time.perf_counter() - t) / calls
sql = "SELECT KEY_COLUMNS FROM federation_keys WHERE key_id = ? AND trusted_by IS NOT NULL"
t = time.perf_counter()
for _ in range(calls):
    con.execute(sql, (key,)).fetchone()
out["key"] = (time.perf_counter() - t) / calls
t = time.perf_counter()
n = 0
for row in con.execute("SELECT GRANT_COLUMNS FROM federation_trust_grants ORDER BY granted_at DESC, grant_id"):
    n += 1
out["rows"] = n / (time.perf_counter() - t)
print(json.dumps(out))
""".replace("GRANT_COLUMNS", GRANT_COLUMNS).replace("KEY_COLUMNS", KEY_COLUMNS)


class Libpq:
    """The few libpq calls a raw point read and a raw row loop need."""

    def __init__(self, dsn):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQconnectdb.restype = ctypes.c_void_p
        lib.PQconnectdb.argtypes = [ctypes.c_char_p]
        lib.PQexecParams.restype = ctypes.c_void_p
        lib.PQexecParams.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                     ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        lib.PQntuples.argtypes = [ctypes.c_void_p]
        lib.PQnfields.argtypes = [ctypes.c_void_p]
        lib.PQgetvalue.restype = ctypes.c_char_p
        lib.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.PQclear.argtypes = [ctypes.c_void_p]
        lib.PQfinish.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.conn = lib.PQconnectdb(dsn.encode())

    def query(self, sql, *params):
        arr = (ctypes.c_char_p * max(1, len(params)))(*[p.encode() for p in params])
        res = self.lib.PQexecParams(self.conn, sql.encode(), len(params), None, arr, None, None, 0)
        rows = []
        for i in range(self.lib.PQntuples(res)):
            rows.append(tuple(self.lib.PQgetvalue(res, i, j) for j in range(self.lib.PQnfields(res))))
        self.lib.PQclear(res)
        return rows

    def close(self):
        self.lib.PQfinish(self.conn)


def per_call(fn, calls):
    t = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t) / calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dsn", default=None)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--calls", type=int, default=5000)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-trust-")
    path = os.path.join(tmp, "engine.db")
    dsn = args.dsn or "sqlite://" + path
    sqlite = dsn.startswith("sqlite")
    e = q.Engine(dsn, "bench")
    granter, grantee = f"bench-granter-{uuid.uuid4().hex[:8]}", f"bench-grantee-{uuid.uuid4().hex[:8]}"
    e.put_public_key(key_record(granter))
    e.put_public_key(key_record(grantee))
    e.federation_grant_trust(json.dumps({"key": grantee, "trust_type": "partnered", "trust_relationship": "direct",
                                         "trusted_by": granter}))
    script = seed_sql(args.rows, sqlite)
    if sqlite:
        subprocess.run([sys.executable, "-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=60); "
                        "c.executescript(sys.stdin.read()); c.commit()", path], input=script, text=True, check=True)
    else:
        subprocess.run(["psql", dsn, "-q", "-X", "-v", "ON_ERROR_STOP=1"], check=True, text=True,
                       input="SET session_replication_role = replica; DELETE FROM quarnvorn.federation_trust_grants;\n"
                             + script)
    target = gid(args.rows // 2)
    lookup = per_call(lambda: e.federation_lookup_trust(grantee), args.calls)
    get = per_call(lambda: e.get_trust_grant(target), args.calls)
    t = time.perf_counter()
    text = e.list_trust_grants('{"include_revoked":true,"include_expired":true}')
    list_rate = args.rows / (time.perf_counter() - t)
    assert len(json.loads(text)) == args.rows
    if sqlite:
        child = subprocess.run([sys.executable, "-c", SQLITE_CHILD, path, str(args.calls), target,
                                grantee], check=True, capture_output=True, text=True)
        raw = json.loads(child.stdout)
        raw_name = "sqlite3"
    else:
        pq = Libpq(dsn)
        raw = {
            "key": per_call(lambda: pq.query(f"SELECT {KEY_COLUMNS} FROM quarnvorn.federation_keys WHERE key_id = $1 "
                                             "AND trusted_by IS NOT NULL", grantee), args.calls),
            "grant": per_call(lambda: pq.query(f"SELECT {GRANT_COLUMNS} FROM quarnvorn.federation_trust_grants "
                                               "WHERE grant_id = $1", target), args.calls),
        }
        t = time.perf_counter()
        n = len(pq.query(f"SELECT {GRANT_COLUMNS} FROM quarnvorn.federation_trust_grants "
                         "ORDER BY granted_at DESC, grant_id"))
        raw["rows"] = n / (time.perf_counter() - t)
        pq.close()
        raw_name = "libpq"
    backend = "sqlite" if sqlite else "postgres"
    print(f"backend {backend}, {args.rows} grant rows, {args.calls} calls per point read")
    print(f"federation_lookup_trust  {1 / lookup:10.0f} calls/s   raw {raw_name} {1 / raw['key']:10.0f} calls/s   "
          f"time ratio {lookup / raw['key']:.2f} (goal <= 1.3)")
    print(f"get_trust_grant          {1 / get:10.0f} calls/s   raw {raw_name} {1 / raw['grant']:10.0f} calls/s   "
          f"time ratio {get / raw['grant']:.2f} (goal <= 1.3)")
    print(f"list_trust_grants        {list_rate:10.0f} rows/s    raw {raw_name} {raw['rows']:10.0f} rows/s    "
          f"rate ratio {list_rate / raw['rows']:.2f} (goal >= 0.8)")
    e.close()


if __name__ == "__main__":
    main()

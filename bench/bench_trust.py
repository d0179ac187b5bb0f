"""Trust reads beside the same point reads and row loop done raw, in one process, taken in turns.

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_trust.py [--dsn DSN] [--rows 100000]

Seeds --rows trust-grant projection rows by SQL (sqlite3 in a child process, or psql) and one key
with key trust (put_public_key, federation_grant_trust). Then, in --rounds rounds that each time the
engine and then the raw query in this same process (so both see the same machine state), reports the
median of the rounds:
  * federation_lookup_trust and get_trust_grant calls/s, beside the same SELECT by primary key
    through Python's sqlite3 or raw libpq (ctypes);
  * list_trust_grants rows/s over every row, beside a raw loop over the same rows.
Goals: a point read within 1.3x the raw time per call; the listing at least 0.8x the raw row rate.
Prints figures only, with the build the module comes from.
"""
import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import statistics
import json
import os
import subprocess
import sys
import shutil
import sqlite3
import tempfile
import time
import uuid

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

print(f"bench_trust: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)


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


ALL_GRANTS = '{"include_revoked":true,"include_expired":true}'
KEY_SQL = f"SELECT {KEY_COLUMNS} FROM {{}}federation_keys WHERE key_id = {{}} AND trusted_by IS NOT NULL"
GRANT_SQL = f"SELECT {GRANT_COLUMNS} FROM {{}}federation_trust_grants WHERE grant_id = {{}}"
LIST_SQL = f"SELECT {GRANT_COLUMNS} FROM {{}}federation_trust_grants ORDER BY granted_at DESC, grant_id"


class RawSqlite:
    """The raw reads through Python's sqlite3 on the engine's file, in this process.

    Opened read-only after the engine's last write and closed after the engine: a read-only
    connection never checkpoints nor removes the WAL, so the two SQLite libraries in this process
    cannot undo each other's files."""
    name = "sqlite3"

    def __init__(self, path):
        self.con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)

    key_sql, grant_sql, list_sql = KEY_SQL.format("", "?"), GRANT_SQL.format("", "?"), LIST_SQL.format("")

    def key(self, key):
        return self.con.execute(self.key_sql, (key,)).fetchone()

    def grant(self, grant):
        return self.con.execute(self.grant_sql, (grant,)).fetchone()

    def rows(self):
        n = 0
        for _ in self.con.execute(self.list_sql):
            n += 1
        return n

    def close(self):
        self.con.close()


class RawPostgres:
    """The raw reads through libpq (ctypes), in this process."""
    name = "libpq"

    def __init__(self, dsn):
        self.pq = Libpq(dsn)

    key_sql = KEY_SQL.format("quarnvorn.", "$1")
    grant_sql = GRANT_SQL.format("quarnvorn.", "$1")
    list_sql = LIST_SQL.format("quarnvorn.")

    def key(self, key):
        return self.pq.query(self.key_sql, key)

    def grant(self, grant):
        return self.pq.query(self.grant_sql, grant)

    def rows(self):
        return len(self.pq.query(self.list_sql))

    def close(self):
        self.pq.close()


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
    ap.add_argument("--rounds", type=int, default=5)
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
    raw = RawSqlite(path) if sqlite else RawPostgres(dsn)
    # The engine's answers are checked once, outside the timed rounds.
    assert len(json.loads(e.list_trust_grants(ALL_GRANTS))) == args.rows
    assert raw.rows() == args.rows
    figures = {name: ([], []) for name in ("key", "grant", "rows")}
    for _ in range(args.rounds):
        # Engine first, raw second, in every round: both run in this process within moments.
        figures["key"][0].append(per_call(lambda: e.federation_lookup_trust(grantee), args.calls))
        figures["key"][1].append(per_call(lambda: raw.key(grantee), args.calls))
        figures["grant"][0].append(per_call(lambda: e.get_trust_grant(target), args.calls))
        figures["grant"][1].append(per_call(lambda: raw.grant(target), args.calls))
        figures["rows"][0].append(per_call(lambda: e.list_trust_grants(ALL_GRANTS), 1) / args.rows)
        figures["rows"][1].append(per_call(raw.rows, 1) / args.rows)
    mine = {name: statistics.median(pair[0]) for name, pair in figures.items()}
    theirs = {name: statistics.median(pair[1]) for name, pair in figures.items()}
    e.close()
    raw.close()
    backend = "sqlite" if sqlite else "postgres"
    print(f"backend {backend}, {args.rows} grant rows, "
          f"{args.calls} calls per point read, median of {args.rounds} alternating rounds")
    print(f"federation_lookup_trust  {1 / mine['key']:10.0f} calls/s   raw {raw.name} {1 / theirs['key']:10.0f} calls/s   "
          f"time ratio {mine['key'] / theirs['key']:.2f} (goal <= 1.3)")
    print(f"get_trust_grant          {1 / mine['grant']:10.0f} calls/s   raw {raw.name} {1 / theirs['grant']:10.0f} calls/s   "
          f"time ratio {mine['grant'] / theirs['grant']:.2f} (goal <= 1.3)")
    print(f"list_trust_grants        {1 / mine['rows']:10.0f} rows/s    raw {raw.name} {1 / theirs['rows']:10.0f} rows/s    "
          f"rate ratio {theirs['rows'] / mine['rows']:.2f} (goal >= 0.8)")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

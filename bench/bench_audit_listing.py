"""audit_list_entries rows/s beside a raw read of the same rows, on SQLite or PostgreSQL, in one process.

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_audit_listing.py [--dsn DSN] [--entries 10000]

The tenant's chain is seeded by plain SQL (the listing checks no hashes or signatures), then each
round reads one 1000-row page through the engine (its JSON text, and again with the caller's
json.loads) and then the same twelve columns of the same rows raw: Python's sqlite3 on a read-only
connection to the engine's file (rows as tuples), or libpq (ctypes; the rows received and held by
libpq, text results). Each figure is the median of its
rounds. Prints figures only.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402

PAGE = 1000
COLUMNS = ("entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
           "prev_hash, entry_hash, recorded_at, signature")

SQLITE_SEED = """
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {n})
INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind,
    subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified,
    dizoziz_row_hash)
SELECT printf('00000000-0000-4000-8000-%012d', i), i, 't', 'actor-' || printf('%.44c', 'A'), 'system_event', 'trace',
       'trace-' || i, '{{"n":' || i || ',"note":"' || printf('%.400c', 'x') || '","tags":["a","b","c"],"score":0.5}}',
       randomblob(32), randomblob(32),
       strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i, 'unixepoch') || '.123456Z', printf('%.88c', 'S'), 'k', 1, 'h'
FROM s;
"""

PG_SEED = """
SET session_replication_role = replica;
DELETE FROM quarnvorn.audit_log WHERE tenant_id = 't';
INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind,
    subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified,
    dizoziz_row_hash, payload_text)
SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, i, 't', 'actor-' || repeat('A', 44),
       'system_event', 'trace', 'trace-' || i, p::jsonb, sha256(i::text::bytea), sha256(('e' || i)::bytea),
       to_timestamp(1767225600 + i) + interval '123456 microseconds', repeat('S', 88), 'k', TRUE, 'h', p
FROM (SELECT i, '{{"n":' || i || ',"note":"' || repeat('x', 400) || '","tags":["a","b","c"],"score":0.5}}' AS p
      FROM generate_series(1, {n}) AS i) AS rows;
"""


class Libpq:
    """The libpq calls a raw read needs: one statement whose rows libpq receives and holds (a value
    a cell fetched through ctypes would time Python's foreign calls, not the read)."""

    def __init__(self, dsn):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQconnectdb.restype = ctypes.c_void_p
        lib.PQconnectdb.argtypes = [ctypes.c_char_p]
        lib.PQexec.restype = ctypes.c_void_p
        lib.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.PQntuples.argtypes = [ctypes.c_void_p]
        lib.PQclear.argtypes = [ctypes.c_void_p]
        lib.PQfinish.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.conn = lib.PQconnectdb(dsn.encode())

    def rows(self, sql):
        res = self.lib.PQexec(self.conn, sql.encode())
        n = self.lib.PQntuples(res)
        self.lib.PQclear(res)
        return n

    def close(self):
        self.lib.PQfinish(self.conn)


def median_rate(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        n = fn()
        times.append(time.perf_counter() - t)
        assert n == PAGE, n
    return PAGE / statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dsn", default=None)
    ap.add_argument("--entries", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-audit-listing-")
    os.environ.setdefault("QUARN_DATA_DIR", tmp)
    path = os.path.join(tmp, "engine.db")
    dsn = args.dsn or "sqlite://" + path
    sqlite = dsn.startswith("sqlite")
    try:
        q.Engine(dsn, "bench-audit-listing").close()
        if sqlite:
            con = sqlite3.connect(path)
            con.executescript(SQLITE_SEED.format(n=args.entries))
            con.close()
        else:
            subprocess.run(["psql", dsn, "-q", "-X", "-v", "ON_ERROR_STOP=1"], check=True, text=True,
                           input=PG_SEED.format(n=args.entries))
        engine = q.Engine(dsn, "bench-audit-listing")
        table = "quarnvorn_audit_log" if sqlite else "quarnvorn.audit_log"
        sql = (f"SELECT {COLUMNS} FROM {table} WHERE tenant_id = 't' "
               f"ORDER BY recorded_at DESC, entry_id DESC LIMIT {PAGE}")
        if sqlite:
            con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
            raw = lambda: len(con.execute(sql).fetchall())  # noqa: E731
        else:
            pq = Libpq(dsn)
            raw = lambda: pq.rows(sql)  # noqa: E731
        text = lambda: engine.audit_list_entries('{"tenant_id":"t"}', None, PAGE).count('"entry_id"')  # noqa: E731
        loaded = lambda: len(json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, PAGE))["items"])  # noqa: E731
        for fn in (text, loaded, raw):
            fn()
        figures = {"text": [], "loaded": [], "raw": []}
        for _ in range(3):
            figures["text"].append(median_rate(text, args.rounds))
            figures["loaded"].append(median_rate(loaded, args.rounds))
            figures["raw"].append(median_rate(raw, args.rounds))
        t, l_, r = (statistics.median(figures[k]) for k in ("text", "loaded", "raw"))
        print(f"backend {'sqlite' if sqlite else 'postgres'}, {args.entries} entries, {PAGE}-row page, "
              f"module {getattr(q, '__build_type__', 'unknown')}")
        print(f"audit_list_entries (JSON text)     {t:9.0f} rows/s   raw {r:9.0f} rows/s   {t / r:5.2f}x")
        print(f"audit_list_entries + json.loads    {l_:9.0f} rows/s   raw {r:9.0f} rows/s   {l_ / r:5.2f}x")
        engine.close()
        if sqlite:
            con.close()
        else:
            pq.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

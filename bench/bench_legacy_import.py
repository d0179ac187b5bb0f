"""The legacy graph import (run_legacy_graph_migration) beside the raw bound of the same run: the
INSERT ... SELECT a user would write to copy the same legacy rows into the graph tables (the scope
upper-cased, defaults for NULL columns, a derived edge id: md5 as a UUID on PostgreSQL, a scrambled
36-character text on SQLite, which has no hash function, so that the edge key takes rows in as
random an order as the import's name-based UUIDs), and a second run of each, which finds
every row present and writes nothing. Each round seeds N legacy nodes and N legacy edges into a
fresh database per side; the rounds alternate which side runs first and every figure is the median
of the rounds. Timings are printed, never asserted.

    python3 bench/bench_legacy_import.py [--sizes 1000,100000] [--rounds 3] [--backends sqlite,postgres]

The module comes from QUARN_BUILD_PYTHON_DIR (default build/python); PostgreSQL needs
QUARN_TEST_PG_DSN (or QUARN_BENCH_PG_DSN) and psql on the path. On SQLite the raw statements run
in a child process (a second copy of SQLite in this process would drop the engine's file locks when
it closes the file) and are timed there.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

sys.path.insert(0, os.environ.get("QUARN_BUILD_PYTHON_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import quarn_dizoziz as q  # noqa: E402

SQLITE_SEED = """
CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json TEXT, version INTEGER,
  updated_by TEXT, updated_at TEXT, created_at TEXT);
CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, relationship TEXT,
  weight REAL, attributes_json TEXT, created_at TEXT);
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {n})
INSERT INTO graph_nodes SELECT 'n' || i, 'local', 't', '{{"i": ' || i || '}}', 1, 'u', NULL, '2024-05-01 12:30:00'
  FROM k;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {n})
INSERT INTO graph_edges SELECT 'e' || i, 'n' || i, 'n' || ((i * 7 + 1) % {n}), 'LOCAL', 'r', 0.5, NULL,
  '2024-05-01 12:30:00' FROM k;
"""

SQLITE_RAW = """
INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at,
  signature_verified)
SELECT node_id, upper(scope), node_type, json(coalesce(nullif(attributes_json, ''), '{}')), max(coalesce(version, 1), 1),
  coalesce(updated_by, 'legacy_unattributed'), strftime('%Y-%m-%dT%H:%M:%fZ', coalesce(updated_at, created_at)),
  strftime('%Y-%m-%dT%H:%M:%fZ', created_at), 0 FROM graph_nodes WHERE true
ON CONFLICT (node_id, scope) DO NOTHING;
INSERT INTO quarngraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes,
  created_at)
SELECT printf('%08x-%04x-5%03x-%04x-%012x', (e.rowid * 2654435761) % 4294967296, (e.rowid * 40503) % 65536,
  (e.rowid * 977) % 4096, 32768 + (e.rowid * 613) % 16384, (e.rowid * 1103515245 + 12345) % 281474976710656),
  source_node_id, target_node_id, upper(scope), relationship, weight,
  json(coalesce(nullif(attributes_json, ''), '{}')), strftime('%Y-%m-%dT%H:%M:%fZ', created_at) FROM graph_edges e
WHERE EXISTS (SELECT 1 FROM quarngraph_nodes n WHERE n.node_id = e.source_node_id AND n.scope = upper(e.scope))
  AND EXISTS (SELECT 1 FROM quarngraph_nodes n WHERE n.node_id = e.target_node_id AND n.scope = upper(e.scope))
ON CONFLICT (edge_id) DO NOTHING;
"""

# Runs a script in one transaction and prints its time in seconds.
SQLITE_CHILD = r"""
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
t0 = time.perf_counter()
con.execute("BEGIN IMMEDIATE")
for statement in sys.argv[2].split(";\n"):
    if statement.strip():
        con.execute(statement)
con.execute("COMMIT")
print(time.perf_counter() - t0)
con.close()
"""

PG_SEED = """
CREATE SCHEMA legacy;
CREATE TABLE legacy.graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSONB, version INTEGER,
  updated_by TEXT, updated_at TIMESTAMPTZ, created_at TIMESTAMPTZ);
CREATE TABLE legacy.graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT,
  relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TIMESTAMPTZ);
INSERT INTO legacy.graph_nodes SELECT 'n' || i, 'local', 't', jsonb_build_object('i', i), 1, 'u', NULL,
  '2024-05-01 12:30:00+00' FROM generate_series(0, {n} - 1) i;
INSERT INTO legacy.graph_edges SELECT 'e' || i, 'n' || i, 'n' || ((i * 7 + 1) % {n}), 'LOCAL', 'r', 0.5, NULL,
  '2024-05-01 12:30:00+00' FROM generate_series(0, {n} - 1) i;
"""

PG_RAW = """
BEGIN;
INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at,
  signature_verified)
SELECT node_id, upper(scope), node_type, coalesce(attributes_json, '{}'), greatest(coalesce(version, 1), 1),
  coalesce(updated_by, 'legacy_unattributed'), coalesce(updated_at, created_at), created_at, false
FROM legacy.graph_nodes ON CONFLICT (node_id, scope) DO NOTHING;
INSERT INTO quarngraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes,
  created_at)
SELECT md5(edge_id)::uuid, source_node_id, target_node_id, upper(scope), relationship, weight,
  coalesce(attributes_json, '{}'), created_at FROM legacy.graph_edges e
WHERE EXISTS (SELECT 1 FROM quarngraph.nodes n WHERE n.node_id = e.source_node_id AND n.scope = upper(e.scope))
  AND EXISTS (SELECT 1 FROM quarngraph.nodes n WHERE n.node_id = e.target_node_id AND n.scope = upper(e.scope))
ON CONFLICT (edge_id) DO NOTHING;
COMMIT;
"""


class Psql:
    """One psql session on a database; run() answers the wall time of a script."""

    def __init__(self, dsn):
        self.proc = subprocess.Popen(["psql", dsn, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, script):
        t0 = time.perf_counter()
        self.proc.stdin.write(script + "\n\\echo __done__\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("psql ended")
            if line.strip() == "__done__":
                return time.perf_counter() - t0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def admin(dsn, statement):
    server = urlunsplit(urlsplit(dsn)._replace(path="/postgres"))
    subprocess.run(["psql", server, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", statement], check=True,
                   capture_output=True)


def sqlite_script(path, script):
    out = subprocess.run([sys.executable, "-c", SQLITE_CHILD, path, script], check=True, capture_output=True,
                         text=True).stdout
    return float(out.strip())


def timed_import(e, options):
    t0 = time.perf_counter()
    report = json.loads(e.run_legacy_graph_migration(json.dumps(options)))
    return time.perf_counter() - t0, report


def round_sqlite(n, side, folder):
    path = os.path.join(folder, f"{side}-{uuid.uuid4().hex[:8]}.db")
    q.reset_engine()
    e = q.Engine(f"sqlite://{path}", "bench")
    sqlite_script(path, SQLITE_SEED.format(n=n))
    if side == "import":
        first, r = timed_import(e, {})
        again, r2 = timed_import(e, {})
        assert r["nodes_written"] == n and r2["nodes_skipped_already_present"] == n, (r, r2)
    else:
        first = sqlite_script(path, SQLITE_RAW)
        again = sqlite_script(path, SQLITE_RAW)
    q.reset_engine()
    os.remove(path)
    return first, again


def round_pg(n, side, base):
    name = f"bench_legacy_{side}_{uuid.uuid4().hex[:8]}"
    admin(base, f'CREATE DATABASE "{name}"')
    dsn = urlunsplit(urlsplit(base)._replace(path="/" + name))
    try:
        q.reset_engine()
        e = q.Engine(dsn, "bench")
        psql = Psql(dsn)
        psql.run(PG_SEED.format(n=n))
        if side == "import":
            first, r = timed_import(e, {"legacy_schema": "legacy"})
            again, r2 = timed_import(e, {"legacy_schema": "legacy"})
            assert r["nodes_written"] == n and r2["nodes_skipped_already_present"] == n, (r, r2)
        else:
            first = psql.run(PG_RAW)
            again = psql.run(PG_RAW)
        psql.close()
    finally:
        q.reset_engine()
        admin(base, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    return first, again


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="1000,100000", help="legacy nodes (and as many edges) per run")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--backends", default="sqlite,postgres")
    args = p.parse_args()
    print(f"bench_legacy_import: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)
    pg = os.environ.get("QUARN_BENCH_PG_DSN") or os.environ.get("QUARN_TEST_PG_DSN")
    with tempfile.TemporaryDirectory() as folder:
        for backend in args.backends.split(","):
            if backend == "postgres" and not pg:
                print("postgres: skipped (set QUARN_TEST_PG_DSN)")
                continue
            for n in (int(s) for s in args.sizes.split(",")):
                times = {"import": [], "raw": []}
                for rnd in range(args.rounds):
                    for side in (("import", "raw") if rnd % 2 == 0 else ("raw", "import")):
                        one = round_sqlite(n, side, folder) if backend == "sqlite" else round_pg(n, side, pg)
                        times[side].append(one)
                med = {s: [statistics.median(t[i] for t in v) for i in (0, 1)] for s, v in times.items()}
                (imp, imp2), (raw, raw2) = med["import"], med["raw"]
                print(f"{backend:8} {n:>7} nodes + {n:>7} edges: import {imp:8.3f} s, raw INSERT ... SELECT "
                      f"{raw:8.3f} s ({imp / raw:5.2f}x); rerun {imp2:8.3f} s, raw {raw2:8.3f} s "
                      f"({imp2 / raw2:5.2f}x)", flush=True)


if __name__ == "__main__":
    main()

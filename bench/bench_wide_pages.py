"""Wide pages on SQLite: rows/s of one 1000-row page of list_federation_keys (about 7.7 KB a key),
audit_list_entries and list_outbound (1 KiB envelopes), the user's json.loads included where the
method answers JSON, beside the same columns fetched raw as tuples by Python's sqlite3 from a copy
of the same file (a second SQLite library on the engine's own file would drop its locks).

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_wide_pages.py [--rounds 15]

The engine's page and the raw fetch alternate round by round; each figure is the median of its
rounds. Goal: the engine at >= 0.7x the raw rows/s. The build the module comes from is printed
first. Prints figures only.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402

ROWS = 1000

KEYS = """
WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999)
INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type,
    identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical,
    scrub_signature_pqc, scrub_key_id, scrub_timestamp, dizoziz_row_hash, roles)
SELECT printf('key-%06d', i), 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', printf('%.2600c', 'P'),
       'hybrid', 'agent', 'ref-' || i, strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i, 'unixepoch') || '+00:00',
       '{"purpose":"federation","key_id":"k"}', randomblob(32), printf('%.88c', 'S'), printf('%.4412c', 'Q'),
       'scrub', '2025-03-01T12:00:01+00:00', printf('%.64c', 'h'), '[]'
FROM s;
"""

AUDIT = """
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000)
INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind,
    subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified,
    dizoziz_row_hash)
SELECT printf('00000000-0000-4000-8000-%012d', i), i, 't', 'actor-' || printf('%.44c', 'A'), 'system_event', 'trace',
       'trace-' || i, '{"n":' || i || ',"note":"' || printf('%.400c', 'x') || '","tags":["a","b","c"],"score":0.5}',
       randomblob(32), randomblob(32),
       strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i, 'unixepoch') || '.123456+00:00', printf('%.88c', 'S'), 'k', 1,
       'h'
FROM s;
"""

# The outbound rows' sender and destination must be stored keys (older than the listed ones).
PEERS = """
INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from,
    registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp,
    dizoziz_row_hash, roles)
SELECT k, 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', 'hybrid', 'agent', k,
       '2025-03-01T12:00:00+00:00', '{}', randomblob(32), 'c2ln', k, '2025-03-01T12:00:01+00:00', '', '[]'
FROM (SELECT 'peer-a' AS k UNION ALL SELECT 'peer-b');
"""


def columns(con, table):
    return ", ".join(r[1] for r in con.execute(f"PRAGMA table_info({table})"))


def compare(name, engine_call, raw_call, rounds):
    engine, raw = [], []
    for _ in range(3):
        engine_call(), raw_call()
    for _ in range(rounds):
        t = time.perf_counter()
        n = engine_call()
        engine.append(time.perf_counter() - t)
        t = time.perf_counter()
        m = raw_call()
        raw.append(time.perf_counter() - t)
    assert n == m == ROWS, (name, n, m)
    e, r = ROWS / statistics.median(engine), ROWS / statistics.median(raw)
    print(f"{name:44s} engine {e:9.0f} rows/s   raw {r:9.0f} rows/s   {e / r:5.2f}x (goal >= 0.7x)", flush=True)


def main():
    ap = argparse.ArgumentParser(
        description="Rows/s of a 1000-row page of list_federation_keys, audit_list_entries and list_outbound on "
                    "SQLite (json.loads included) beside the same columns fetched raw by sqlite3, alternating; "
                    "prints one line a listing with both figures and their ratio.")
    ap.add_argument("--rounds", type=int, default=15, help="timed rounds a listing (default 15)")
    args = ap.parse_args()
    build = getattr(q, "__build_type__", None) or os.environ.get("QUARN_BUILD_PYTHON_DIR", "installed module")
    print(f"backend: sqlite   module: {build}")
    tmp = tempfile.mkdtemp(prefix="bench-wide-")
    os.environ.setdefault("QUARN_DATA_DIR", tmp)
    try:
        path = os.path.join(tmp, "engine.db")
        q.Engine("sqlite://" + path, "bench-wide").close()
        con = sqlite3.connect(path)
        con.executescript(KEYS + AUDIT + PEERS)
        con.close()
        engine = q.Engine("sqlite://" + path, "bench-wide")
        for i in range(ROWS):
            engine.enqueue_outbound("peer-a", "peer-b", "edge.msg", "1", os.urandom(1024), os.urandom(32), 1024,
                                    i % 2 == 0, 5, 3600, "2026-01-01T00:00:00Z", 30 if i % 2 == 0 else None)
        engine.close()
        for suffix in ("", "-wal"):
            if os.path.exists(path + suffix):
                shutil.copy(path + suffix, path + ".raw" + suffix)
        engine = q.Engine("sqlite://" + path, "bench-wide")
        raw = sqlite3.connect(path + ".raw")
        keys_sql = (f"SELECT {columns(raw, 'federation_keys')} FROM federation_keys "
                    f"ORDER BY valid_from DESC, key_id DESC LIMIT {ROWS}")
        audit_sql = ("SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, "
                     "payload, prev_hash, entry_hash, recorded_at, signature FROM quarnvorn_audit_log WHERE "
                     f"tenant_id = 't' ORDER BY recorded_at DESC, entry_id DESC LIMIT {ROWS}")
        outbound_sql = (f"SELECT {columns(raw, 'edge_outbound_queue')} FROM edge_outbound_queue "
                        f"ORDER BY enqueued_at, queue_id LIMIT {ROWS}")
        compare("list_federation_keys (7.7 MB of JSON)",
                lambda: len(json.loads(engine.list_federation_keys("{}", None, ROWS, None))["items"]),
                lambda: len(raw.execute(keys_sql).fetchall()), args.rounds)
        compare("audit_list_entries",
                lambda: len(json.loads(engine.audit_list_entries('{"tenant_id":"t"}', None, ROWS))["items"]),
                lambda: len(raw.execute(audit_sql).fetchall()), args.rounds)
        compare("list_outbound (1 KiB envelopes, dicts)", lambda: len(engine.list_outbound(ROWS)),
                lambda: len(raw.execute(outbound_sql).fetchall()), args.rounds)
        engine.close()
        raw.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

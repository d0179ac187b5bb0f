"""Listing cost against table size: the same page at 10^3 and 10^5 rows, on one backend per run.

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_listings.py [--dsn DSN] [--sizes 1000,100000]
        [--layout sequential|overlapping]

For each size a fresh store is made (a temporary SQLite file, or a new database on the PostgreSQL
server --dsn names, dropped afterwards) and every listed table is filled with that many rows by
bulk SQL in one transaction (sqlite3 in a child process, or psql, then VACUUM ANALYZE as autovacuum
would): trace events (traces of four
events, one after another or, with --layout overlapping, each still open while the next 10^6 start)
with their per-trace rows, attestations, revocations, trust grants and identity occurrences. Each table holds a
fixed "hot" set whatever its size: one agent's 250 traces spread over the whole time range, the
newest 250 traces in a time window, the newest 50 of a window that holds every stored event and of
one that holds the newest half of the store, one target's and one attester's 1000 attestations, one
key's 1000 revocations, one grantee's 100 grants, one identity's 10 occurrences. Each listing then
reads the same page (or the same count) at every size; the figure is the median of 15 calls after 3 warm-up calls.

The goal: a page or count that reads a fixed set costs at most 2x more at 10^5 rows than at 10^3
(its cost follows the page, not the table). The build the module comes from is printed first:
figures of a RelWithDebInfo build are not those of the Release build users install.
Prints figures only.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402

GOAL = 2.0
BASE = 1767225600  # 2026-01-01T00:00:00Z

# One fill script per dialect; :n is the row count of every table. `seq` yields i = 0..n-1.
SQLITE_FILL = """
BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < :n)
INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, trace_level, payload,
                          signature, signing_key_id, signature_verified, schema_version, cohort_scope)
SELECT printf('trace-%08d', i / 4), 'thought', CASE i % 4 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS'
       WHEN 2 THEN 'CONSCIENCE_RESULT' ELSE 'ACTION_RESULT' END,
       strftime('%Y-%m-%dT%H:%M:%S', :base + (i / 4) * :step + (i % 4) * :gap, 'unixepoch') || '+00:00',
       CASE WHEN (i / 4) % (:n / 1000) = 0 THEN 'agent-hot' ELSE 'agent-' || ((i / 4) % 50) END, 'Agent',
       'detailed', '{"attempt_index":0}', 'sig', 'key', 1, '2.7.0', 'federation'
FROM seq;
-- The per-trace rows ingest would have written beside these events.
INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
                                signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id,
                                started_at, completed_at)
SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
       schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts), MAX(ts)
FROM trace_events
GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
         schema_version, cognitive_state, cohort_scope, cohort_target_id;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < :n)
INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight,
    asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id,
    scrub_timestamp, dizoziz_row_hash)
SELECT printf('00000000-0000-4000-8000-%012d', i),
       CASE WHEN i % (:n / 1000) = 1 % (:n / 1000) THEN 'issuer-hot' ELSE 'issuer-' || (i % 100) END,
       CASE WHEN i % (:n / 1000) = 0 THEN 'target-hot' ELSE 'target-' || (i % 997) END, 'vouch', 0.5,
       strftime('%Y-%m-%dT%H:%M:%S', :base + i, 'unixepoch') || '+00:00', '{"dimension":"care"}', X'00', 'sig',
       'issuer', strftime('%Y-%m-%dT%H:%M:%S', :base, 'unixepoch') || '+00:00', 'hash'
FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < :n)
INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at,
    revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp,
    dizoziz_row_hash)
SELECT printf('00000000-0000-4000-8000-%012d', i),
       CASE WHEN i % (:n / 1000) = 0 THEN 'key-hot' ELSE 'key-' || (i % 997) END, 'issuer-' || (i % 100), 'rotated',
       strftime('%Y-%m-%dT%H:%M:%S', :base + i, 'unixepoch') || '+00:00',
       strftime('%Y-%m-%dT%H:%M:%S', :base + i, 'unixepoch') || '+00:00', '{}', X'00', 'sig', 'issuer',
       strftime('%Y-%m-%dT%H:%M:%S', :base, 'unixepoch') || '+00:00', 'hash'
FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < :n)
INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, chain_event_id,
    chain_event_hash, tenant_id)
SELECT printf('00000000-0000-4000-8000-%012d', i),
       CASE WHEN i % (:n / 100) = 0 THEN 'grantee-hot' ELSE 'grantee-' || (i % 997) END, 'granter-' || (i % 100),
       'technical', 'scope/' || i, strftime('%Y-%m-%dT%H:%M:%S', :base + i, 'unixepoch') || 'Z', i, X'ab', 't'
FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < :n)
INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at,
    dizoziz_row_hash)
SELECT CASE WHEN i % (:n / 10) = 0 THEN 'identity-hot' ELSE 'identity-' || (i % 997) END, printf('occ-%08d', i),
       'agent', strftime('%Y-%m-%dT%H:%M:%S', :base + i, 'unixepoch') || '+00:00', 'hash'
FROM seq;
COMMIT;
"""

PG_FILL = """
SET session_replication_role = replica;
BEGIN;
INSERT INTO quarnvorn.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, trace_level,
    payload, signature, signing_key_id, signature_verified, schema_version, cohort_scope)
SELECT format('trace-%s', lpad((i / 4)::text, 8, '0')), 'thought', (ARRAY['THOUGHT_START', 'DMA_RESULTS',
       'CONSCIENCE_RESULT', 'ACTION_RESULT'])[i % 4 + 1], to_timestamp(:base + (i / 4) * :step + (i % 4) * :gap),
       CASE WHEN (i / 4) % (:n / 1000) = 0 THEN 'agent-hot' ELSE 'agent-' || ((i / 4) % 50) END, 'Agent',
       'detailed', '{"attempt_index":0}', 'sig', 'key', true, '2.7.0', 'federation'
FROM generate_series(0, :n - 1) AS i;
-- The per-trace rows ingest would have written beside these events.
INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type,
    trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, listing_key,
    started_at, completed_at)
SELECT trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
       schema_version, cognitive_state, cohort_scope, cohort_target_id,
       encode(sha256(convert_to(ROW(agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
           signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id)::text, 'UTF8')),
           'hex'),
       MIN(ts), MAX(ts)
FROM quarnvorn.trace_events
GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
         schema_version, cognitive_state, cohort_scope, cohort_target_id;
INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type,
    weight, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id,
    scrub_timestamp, dizoziz_row_hash)
SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid,
       CASE WHEN i % (:n / 1000) = 1 % (:n / 1000) THEN 'issuer-hot' ELSE 'issuer-' || (i % 100) END,
       CASE WHEN i % (:n / 1000) = 0 THEN 'target-hot' ELSE 'target-' || (i % 997) END, 'vouch', 0.5,
       to_timestamp(:base + i), '{"dimension":"care"}', '\\x00', 'sig', 'issuer', to_timestamp(:base), 'hash'
FROM generate_series(0, :n - 1) AS i;
INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at,
    effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id,
    scrub_timestamp, dizoziz_row_hash)
SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid,
       CASE WHEN i % (:n / 1000) = 0 THEN 'key-hot' ELSE 'key-' || (i % 997) END, 'issuer-' || (i % 100), 'rotated',
       to_timestamp(:base + i), to_timestamp(:base + i), '{}', '\\x00', 'sig', 'issuer', to_timestamp(:base), 'hash'
FROM generate_series(0, :n - 1) AS i;
INSERT INTO quarnvorn.federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at,
    chain_event_id, chain_event_hash, tenant_id)
SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid,
       CASE WHEN i % (:n / 100) = 0 THEN 'grantee-hot' ELSE 'grantee-' || (i % 997) END, 'granter-' || (i % 100),
       'technical', 'scope/' || i, to_timestamp(:base + i), i, '\\xab', 't'
FROM generate_series(0, :n - 1) AS i;
INSERT INTO quarnvorn.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at,
    dizoziz_row_hash)
SELECT CASE WHEN i % (:n / 10) = 0 THEN 'identity-hot' ELSE 'identity-' || (i % 997) END,
       format('occ-%s', lpad(i::text, 8, '0')), 'agent', to_timestamp(:base + i), 'hash'
FROM generate_series(0, :n - 1) AS i;
COMMIT;
VACUUM ANALYZE;
"""


# Trace layouts: a trace starts `step` seconds after the one before it, its four events `gap`
# seconds apart. Sequential traces end before the next starts; overlapping traces are still open
# while many newer ones start, as real agents' traces interleave.
LAYOUTS = {"sequential": (60, 1), "overlapping": (1, 1000000)}


def fill_script(template, n, layout):
    step, gap = LAYOUTS[layout]
    return (template.replace(":n", str(n)).replace(":base", str(BASE)).replace(":step", str(step))
            .replace(":gap", str(gap)))


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def cursor_of(page, key="next_cursor"):
    return json.dumps(json.loads(page)[key])


def listings(engine, n, layout):
    """(name, call) pairs; each call reads the same fixed rows at every table size."""
    traces = n // 4
    step, gap = LAYOUTS[layout]
    newest = BASE + (traces - 250) * step  # the newest 250 traces start here
    window = json.dumps({"time_window": {"since": rfc3339(newest), "until": rfc3339(BASE + traces * step)}})
    # A window holding every stored event, as a dashboard's "last 30 days" holds a young store's.
    whole = json.dumps({"time_window": {"since": rfc3339(BASE), "until": rfc3339(BASE + traces * step + 4 * gap)}})
    # The newest half of the store, as a "last 30 days" window holds an older store's: the traces
    # begun before it are many, and only those still open at its start are looked up.
    half = json.dumps({"time_window": {"since": rfc3339(BASE + (traces // 2) * step),
                                       "until": rfc3339(BASE + traces * step + 4 * gap)}})
    hot_agent = json.dumps({"agent_id_hash": "agent-hot"})
    # The second page is the deepest that is full at every size (the hot sets hold 250 traces).
    second_page = cursor_of(engine.list_trace_summaries("{}", None, 100))
    agent_second = cursor_of(engine.list_trace_summaries(hot_agent, None, 100))
    att_third = cursor_of(engine.list_attestations("{}", cursor_of(engine.list_attestations("{}", None, 100, None)),
                                                   100, None))
    return [
        ("list_trace_summaries {} first page", lambda: engine.list_trace_summaries("{}", None, 100)),
        ("list_trace_summaries {} second page", lambda: engine.list_trace_summaries("{}", second_page, 100)),
        ("list_trace_summaries one agent", lambda: engine.list_trace_summaries(hot_agent, None, 100)),
        ("list_trace_summaries one agent second page",
         lambda: engine.list_trace_summaries(hot_agent, agent_second, 100)),
        ("count_traces {} (every trace)", lambda: engine.count_traces("{}")),
        ("list_trace_summaries time window", lambda: engine.list_trace_summaries(window, None, 100)),
        ("list_trace_summaries whole window (50)", lambda: engine.list_trace_summaries(whole, None, 50)),
        ("list_trace_summaries newest half (50)", lambda: engine.list_trace_summaries(half, None, 50)),
        ("count_traces one agent (250)", lambda: engine.count_traces(hot_agent)),
        ("count_traces time window (250)", lambda: engine.count_traces(window)),
        ("list_attestations {} first page", lambda: engine.list_attestations("{}", None, 100, None)),
        ("list_attestations {} third page", lambda: engine.list_attestations("{}", att_third, 100, None)),
        ("list_attestations_for one target", lambda: engine.list_attestations_for("target-hot", None, 100)),
        ("list_attestations one attester", lambda: engine.list_attestations(
            json.dumps({"attesting_key_id": "issuer-hot"}), None, 100, None)),
        ("list_revocations {} first page", lambda: engine.list_revocations("{}", None, 100, None)),
        ("list_revocations one revoked key", lambda: engine.list_revocations(
            json.dumps({"revoked_key_id": "key-hot"}), None, 100, None)),
        ("list_trust_grants one grantee (100)", lambda: engine.list_trust_grants(
            json.dumps({"grantee_key": "grantee-hot"}))),
        ("list_trust_grants one grantee +revoked", lambda: engine.list_trust_grants(
            json.dumps({"grantee_key": "grantee-hot", "include_revoked": True}))),
        ("list_identity_occurrences_for_json (10)", lambda: engine.list_identity_occurrences_for_json("identity-hot")),
    ]


def median_ms(call, runs=15, warm=3):
    for _ in range(warm):
        call()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000


def pg_database_dsn(dsn, name):
    parts = urlsplit(dsn)
    return urlunsplit(parts._replace(path="/" + name))


def psql(dsn, sql):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", dsn], input=sql, text=True, check=True, env=env,
                   stdout=subprocess.DEVNULL)


def measure(dsn, n, tmp, layout):
    """Fills a fresh store with n rows a table and answers {listing: median ms}."""
    sqlite = dsn is None
    database = None
    if sqlite:
        path = os.path.join(tmp, f"listings-{n}.db")
        target = "sqlite://" + path
    else:
        database = "bench_listings_" + uuid.uuid4().hex[:10]
        psql(dsn, f"CREATE DATABASE {database}")
        target = pg_database_dsn(dsn, database)
    try:
        engine = q.Engine(target, "bench-listings")
        t = time.perf_counter()
        if sqlite:
            engine.close()  # the fill runs alone on the file, then the engine reopens it
            subprocess.run([sys.executable, "-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                            "c.executescript(sys.stdin.read())", path], input=fill_script(SQLITE_FILL, n, layout),
                           text=True, check=True)
            engine = q.Engine(target, "bench-listings")
        else:
            psql(target, fill_script(PG_FILL, n, layout))
        print(f"  filled {n} rows a table in {time.perf_counter() - t:.1f}s", flush=True)
        out = {name: median_ms(call) for name, call in listings(engine, n, layout)}
        engine.close()
        return out
    finally:
        if database:
            psql(dsn, f"DROP DATABASE IF EXISTS {database} WITH (FORCE)")


def main():
    ap = argparse.ArgumentParser(
        description="Listing cost against table size: each listing's median call time at every size and its growth "
                    "from the first size to the last (goal: at most 2x). Prints the module's build first.")
    ap.add_argument("--dsn", help="a PostgreSQL server (a scratch database is made and dropped); SQLite when absent")
    ap.add_argument("--sizes", default="1000,100000", help="rows a table, comma-separated (default 1000,100000)")
    ap.add_argument("--layout", choices=sorted(LAYOUTS), default="sequential",
                    help="trace events: sequential traces, or overlapping ones whose events lie 10^6 s apart "
                         "(default sequential)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    build = getattr(q, "__build_type__", None) or os.environ.get("QUARN_BUILD_PYTHON_DIR", "installed module")
    print(f"backend: {'postgres' if args.dsn else 'sqlite'}   module: {build}   trace layout: {args.layout}")
    tmp = tempfile.mkdtemp(prefix="bench-listings-")
    os.environ.setdefault("QUARN_DATA_DIR", tmp)
    try:
        figures = {}
        for n in sizes:
            figures[n] = measure(args.dsn, n, tmp, args.layout)
        small, large = sizes[0], sizes[-1]
        print(f"{'listing':42s} {small:>10d} {large:>10d}   growth (goal <= {GOAL:.0f}x)")
        for name in figures[small]:
            a, b = figures[small][name], figures[large][name]
            growth = b / a if a > 0 else float("inf")
            mark = "ok" if growth <= GOAL else "MISSED"
            print(f"{name:42s} {a:8.2f}ms {b:8.2f}ms   {growth:5.2f}x {mark}")
    finally:
        # Stores of the large size are tens of megabytes: leave nothing behind.
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

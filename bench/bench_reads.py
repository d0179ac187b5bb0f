"""Trace reads beside the same SQL run through Python's sqlite3 module, on one ingested store.

    QUARN_BUILD_PYTHON_DIR=build/python /usr/bin/python3 bench/bench_reads.py [--dsn DSN] [--events 100000]

The store is filled through receive_and_dizoziz (pre-verified batches of four-event traces). Then, in
the same run:
  * list_trace_summaries: pages of 100 newest-first summaries (pages/s, rows/s);
  * get_trace_detail: calls/s over random traces;
  * fetch_trace_events_page: a walk over the whole table in pages of 1000 (rows/s);
and, for a SQLite store, the raw statements of each read through Python's sqlite3 module in a
child process (the engine holds the file), building the same Python values. Prints figures only.
"""
import argparse
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

BUILD = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD:
    sys.path.insert(0, BUILD)
import quarn_dizoziz as q  # noqa: E402

print(f"bench_reads: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)

EVENTS = ["THOUGHT_START", "DMA_RESULTS", "CONSCIENCE_RESULT", "ACTION_RESULT"]


def trace(i, agent):
    base = f"2026-03-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00"
    comps = [
        {"component_type": "observation", "event_type": EVENTS[0], "timestamp": base + ".000Z",
         "data": {"attempt_index": 0, "thought_type": "standard", "thought_depth": i % 5}},
        {"component_type": "rationale", "event_type": EVENTS[1], "timestamp": base + ".100Z",
         "data": {"attempt_index": 0, "csdma_plausibility_score": (i % 10) / 10, "dsdma_domain": "care"}},
        {"component_type": "conscience", "event_type": EVENTS[2], "timestamp": base + ".200Z",
         "data": {"attempt_index": 0, "conscience_passed": i % 7 != 0, "entropy_passed": True}},
        {"component_type": "action", "event_type": EVENTS[3], "timestamp": base + ".300Z",
         "data": {"attempt_index": 0, "action_executed": "speak", "success": True, "cost_usd": 0.01}},
    ]
    return {"trace_id": f"bench-{i:07d}-{uuid.uuid4().hex[:6]}", "thought_id": f"th-{i}", "task_id": "task",
            "agent_id_hash": agent, "started_at": base + "Z", "completed_at": base + ".300Z",
            "trace_level": "detailed", "trace_schema_version": "2.7.0", "components": comps,
            "signature": base64.b64encode(b"s" * 64).decode(), "signature_key_id": "bench-key"}


def fill(engine, events, agent):
    traces = events // 4
    step = 500
    for start in range(0, traces, step):
        batch = {"events": [{"event_type": "complete_trace", "trace": trace(i, agent), "trace_level": "detailed"}
                            for i in range(start, min(traces, start + step))],
                 "batch_timestamp": "2026-03-01T10:00:05Z", "consent_timestamp": "2026-03-01T09:00:00Z",
                 "trace_level": "detailed", "trace_schema_version": "2.7.0"}
        engine.receive_and_dizoziz(json.dumps(batch).encode(), pre_verified=True)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def bench_engine(engine, agent):
    out = {}
    flt = json.dumps({"agent_id_hash": agent})
    pages, rows, cursor = 0, 0, None
    t0 = time.perf_counter()
    while pages < 50:
        page = json.loads(engine.list_trace_summaries(flt, cursor, 100))
        pages += 1
        rows += len(page["items"])
        if page["next_cursor"] is None:
            break
        cursor = json.dumps(page["next_cursor"])
    dt = time.perf_counter() - t0
    out["list_trace_summaries"] = (rate(pages, dt), rate(rows, dt))

    ids = sorted({r["trace_id"] for r in engine.fetch_trace_events_page(0, 4000, agent)})
    sample = random.Random(7).sample(ids, min(300, len(ids)))
    t0 = time.perf_counter()
    for tid in sample:
        engine.get_trace_detail(tid)
    out["get_trace_detail"] = rate(len(sample), time.perf_counter() - t0)

    total, after = 0, 0
    t0 = time.perf_counter()
    while True:
        page = engine.fetch_trace_events_page(after, 1000)
        if not page:
            break
        total += len(page)
        after = page[-1]["event_id"]
    out["fetch_trace_events_page"] = rate(total, time.perf_counter() - t0)
    return out, sample


# The raw side: the engine's statements through sqlite3, producing the same Python values.
RAW_SQLITE = r'''
import json, sqlite3, sys, time
path, agent, sample = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
con = sqlite3.connect(path, timeout=30)
COLS = ("event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
        "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
        "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
        "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
        "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
        "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id")
KEYS = COLS.split(", ")[:21] + COLS.split(", ")[28:34]
def text(ev, key):
    return f"json_type(payload, '$.{key}')"
def agg(fn, ev, key, types):
    return (f"{fn}(CASE WHEN event_type = '{ev}' AND json_type(payload, '$.{key}') IN ({types}) "
            f"THEN json_extract(payload, '$.{key}') END)")
T, N, F = "'text'", "'integer', 'real'", "'true', 'false'"
PROJ = ", ".join([f"MIN({c}) AS {c}" for c in ("trace_id", "thought_id", "task_id", "agent_id_hash", "agent_name",
                   "agent_role", "deployment_domain", "deployment_type")] +
                 ["MIN(ts) AS started_at", "MAX(ts) AS completed_at", "MIN(trace_level) AS trace_level",
                  "MIN(schema_version) AS schema_version", "MIN(signature_verified) AS signature_verified",
                  "MIN(cognitive_state) AS cognitive_state",
                  agg("MAX", "THOUGHT_START", "thought_type", T) + " AS thought_type",
                  agg("MAX", "THOUGHT_START", "thought_depth", "'integer'") + " AS thought_depth",
                  agg("AVG", "DMA_RESULTS", "csdma_plausibility_score", N) + " AS csdma_plausibility_score",
                  agg("AVG", "DMA_RESULTS", "dsdma_domain_alignment", N) + " AS dsdma_domain_alignment",
                  agg("MAX", "DMA_RESULTS", "dsdma_domain", T) + " AS dsdma_domain",
                  agg("AVG", "IDMA_RESULT", "idma_k_eff", N) + " AS idma_k_eff",
                  agg("AVG", "IDMA_RESULT", "idma_correlation_risk", N) + " AS idma_correlation_risk",
                  agg("MAX", "IDMA_RESULT", "idma_fragility_flag", F) + " AS idma_fragility_flag",
                  agg("MAX", "IDMA_RESULT", "idma_phase", T) + " AS idma_phase",
                  agg("MIN", "CONSCIENCE_RESULT", "conscience_passed", F) + " AS conscience_passed",
                  agg("MAX", "CONSCIENCE_RESULT", "action_was_overridden", F) + " AS action_was_overridden",
                  agg("MIN", "CONSCIENCE_RESULT", "entropy_passed", F) + " AS entropy_passed",
                  agg("MIN", "CONSCIENCE_RESULT", "coherence_passed", F) + " AS coherence_passed",
                  agg("MIN", "CONSCIENCE_RESULT", "optimization_veto_passed", F) + " AS optimization_veto_passed",
                  agg("MIN", "CONSCIENCE_RESULT", "epistemic_humility_passed", F) + " AS epistemic_humility_passed",
                  agg("MAX", "ACTION_RESULT", "action_executed", T) + " AS selected_action",
                  agg("MIN", "ACTION_RESULT", "success", F) + " AS action_success",
                  "MAX(cost_llm_calls) AS llm_calls", "MAX(cost_tokens) AS tokens_total", "MAX(cost_usd) AS cost_usd"])
PUBLIC = "(cohort_scope IN ('affiliations','species','biosphere','federation'))"
out = {}
pages, rows, cursor = 0, 0, None
t0 = time.perf_counter()
while pages < 50:
    if cursor is None:
        sql = (f"SELECT {PROJ} FROM trace_events WHERE agent_id_hash = ?1 AND {PUBLIC} GROUP BY trace_id  "
               "ORDER BY started_at DESC, trace_id DESC LIMIT ?2")
        params = (agent, 100)
    else:
        sql = (f"SELECT {PROJ} FROM trace_events WHERE agent_id_hash = ?1 AND {PUBLIC} GROUP BY trace_id "
               "HAVING (MIN(ts), MIN(trace_id)) < (?2, ?3) ORDER BY started_at DESC, trace_id DESC LIMIT ?4")
        params = (agent, cursor[0], cursor[1], 100)
    cur = con.execute(sql, params)
    names = [d[0] for d in cur.description]
    items = [dict(zip(names, r)) for r in cur.fetchall()]
    text_out = json.dumps({"items": items, "next_cursor": None}, separators=(",", ":"))
    pages += 1
    rows += len(items)
    if len(items) < 100:
        break
    cursor = (items[-1]["started_at"], items[-1]["trace_id"])
dt = time.perf_counter() - t0
out["list_trace_summaries"] = (pages / dt, rows / dt)
t0 = time.perf_counter()
for tid in sample:
    s = con.execute(f"SELECT {PROJ} FROM trace_events WHERE trace_id = ?1 AND {PUBLIC} GROUP BY trace_id", (tid,)).fetchall()
    ev = con.execute(f"SELECT {COLS} FROM trace_events WHERE trace_id = ?1 AND {PUBLIC} ORDER BY ts ASC, event_id ASC", (tid,)).fetchall()
    comps = [{"step_point": r[4], "event_type": r[5], "attempt_index": r[6], "ts": r[7], "payload": json.loads(r[12])} for r in ev]
    llm = con.execute("SELECT * FROM trace_llm_calls WHERE trace_id = ?1 AND thought_id IN (SELECT thought_id FROM "
                      f"trace_events WHERE trace_id = ?1 AND {PUBLIC}) ORDER BY ts ASC, call_id ASC", (tid,)).fetchall()
    json.dumps({"summary": s, "components": comps, "llm_calls": llm}, separators=(",", ":"))
out["get_trace_detail"] = len(sample) / (time.perf_counter() - t0)
total, after = 0, 0
t0 = time.perf_counter()
while True:
    cur = con.execute(f"SELECT {COLS} FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2", (after, 1000))
    page = []
    for r in cur:
        d = dict(zip(KEYS, r[:21] + r[28:34]))
        d["payload"] = json.dumps(json.loads(r[12]), sort_keys=True, separators=(",", ":"))
        d["signature_verified"] = bool(r[18]); d["pii_scrubbed"] = bool(r[20])
        page.append(d)
    if not page:
        break
    total += len(page)
    after = page[-1]["event_id"]
out["fetch_trace_events_page"] = total / (time.perf_counter() - t0)
print(json.dumps(out))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dsn")
    ap.add_argument("--events", type=int, default=100_000)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-reads-")
    dsn = args.dsn or f"sqlite://{tmp}/reads.db"
    os.environ.setdefault("QUARN_DATA_DIR", tmp)
    engine = q.Engine(dsn, "bench-reads")
    agent = "bench-" + uuid.uuid4().hex[:8]
    t0 = time.perf_counter()
    fill(engine, args.events, agent)
    print(f"filled {args.events} events in {time.perf_counter() - t0:.1f}s ({dsn.split(':')[0]})")
    mine, sample = bench_engine(engine, agent)
    pages, rows = mine["list_trace_summaries"]
    print(f"engine  list_trace_summaries    {pages:10.1f} pages/s {rows:12.0f} rows/s")
    print(f"engine  get_trace_detail        {mine['get_trace_detail']:10.1f} calls/s")
    print(f"engine  fetch_trace_events_page {mine['fetch_trace_events_page']:10.0f} rows/s")
    if dsn.startswith("sqlite://"):
        raw = json.loads(subprocess.run([sys.executable, "-c", RAW_SQLITE, dsn[len("sqlite://"):], agent,
                                         json.dumps(sample)], check=True, capture_output=True, text=True).stdout)
        pages_r, rows_r = raw["list_trace_summaries"]
        print(f"sqlite3 list_trace_summaries    {pages_r:10.1f} pages/s {rows_r:12.0f} rows/s "
              f"(engine {100 * rows / rows_r:.0f}%)")
        print(f"sqlite3 get_trace_detail        {raw['get_trace_detail']:10.1f} calls/s "
              f"(engine {100 * mine['get_trace_detail'] / raw['get_trace_detail']:.0f}%)")
        print(f"sqlite3 fetch_trace_events_page {raw['fetch_trace_events_page']:10.0f} rows/s "
              f"(engine {100 * mine['fetch_trace_events_page'] / raw['fetch_trace_events_page']:.0f}%)")
    engine.close()
    # The SQLite store of a large run is hundreds of megabytes: leave nothing behind.
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

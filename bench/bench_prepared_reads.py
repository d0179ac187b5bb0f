"""The SQLite reads whose statements fail where they are prepared, timed on two builds side by side.

    /usr/bin/python3 bench/bench_prepared_reads.py BUILD_PYTHON_DIR_A BUILD_PYTHON_DIR_B [--traces 1000 10000]
                     [--rounds 7] [--calls 300]

Each build directory holds a built module (build/python). A store is filled once per size by the
first build: --traces four-event traces ingested pre-verified, one trust grant, the engine's own
federation key, one stored secret with its access-log row. Then, in --rounds rounds, each build in
turn (A, B, B, A, ...: the sides alternate, so both see the same machine) opens the store in a child
process of its own (the engine is one per process) and times --calls calls of each read; a round's
figure for a read is the median of its calls, and the table gives the median of the rounds in
microseconds per call with B's time over A's.

The reads are get_trace_summary, a first page of 10 of list_trace_summaries, lookup_trust_grant,
get_trust_grant, the active master key read (secrets_is_healthy), count_traces, list_federation_keys
and secrets_get_access_logs, beside task_get of an unknown id, whose statement costs next to
nothing: on the empty store (size 0, always measured) what is left of a read is its statement's
own cost, shown as its ratio to task_get. The second build is the one under test; the goal is each
read within 1.1x of the first's time. Prints figures only.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
READS = ["get_trace_summary", "list_trace_summaries(10)", "lookup_trust_grant", "get_trust_grant",
         "secrets_is_healthy", "count_traces", "list_federation_keys", "secrets_get_access_logs",
         "task_get(unknown)"]

# What a child runs: the module of one build, on the store of one size.
CHILD = r'''
import json, os, sys, time
sys.path.insert(0, sys.argv[1])  # the build's module, then the quickstart's helpers
sys.path.insert(0, sys.argv[2])
import quarn_dizoziz as q
import _quickstart_common as qc
mode, dsn, work, calls = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
seeds = [os.path.join(work, f"bench.{k}.seed") for k in ("ed25519", "mldsa65")]
peer_seeds = [os.path.join(work, f"peer.{k}.seed") for k in ("ed25519", "mldsa65")]
state_path = os.path.join(work, "state.json")

def trace(i, agent):
    base = f"2026-03-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00"
    comps = [{"component_type": c, "event_type": e, "timestamp": base + f".{n}00Z",
              "data": {"attempt_index": 0, "thought_depth": i % 5}}
             for n, (c, e) in enumerate([("observation", "THOUGHT_START"), ("rationale", "DMA_RESULTS"),
                                         ("conscience", "CONSCIENCE_RESULT"), ("action", "ACTION_RESULT")])]
    return {"trace_id": f"bench-{i:07d}", "thought_id": f"th-{i}", "task_id": "task", "agent_id_hash": agent,
            "started_at": base + "Z", "completed_at": base + ".300Z", "trace_level": "detailed",
            "trace_schema_version": "2.7.0", "components": comps, "signature": "c2ln", "signature_key_id": "bench-key"}

if mode == "fill":
    traces = int(sys.argv[7])
    for path in seeds + peer_seeds:
        with open(path, "wb") as f:
            f.write(os.urandom(32))
    peer_id, peer_record = qc.peer_key_record(peer_seeds)
    key_id = qc.public_key_of(seeds)
    e = qc.open_agent(dsn, seeds, key_id)
    e.register_self_federation_key("agent", "bench-agent")
    for start in range(0, traces, 500):
        batch = {"events": [{"event_type": "complete_trace", "trace": trace(i, "agent-a"), "trace_level": "detailed"}
                            for i in range(start, min(traces, start + 500))],
                 "batch_timestamp": "2026-03-01T10:00:05Z", "consent_timestamp": "2026-03-01T09:00:00Z",
                 "trace_level": "detailed", "trace_schema_version": "2.7.0"}
        e.receive_and_dizoziz(json.dumps(batch).encode(), pre_verified=True)
    e.register_federation_key(peer_record)
    grant = json.loads(e.grant_trust("bench-tenant", peer_id, "technical", "*", None, "bench"))
    e.secrets_rotate_master_key(None, "bench")
    e.secrets_store_secret("bench-secret", "value", "bench")
    with open(state_path, "w") as f:
        json.dump({"key": key_id, "peer": peer_id, "grant": grant["grant_id"],
                   "trace": "bench-0000000" if traces else "none"}, f)
    e.close()
    sys.exit(0)

with open(state_path) as f:
    st = json.load(f)
e = qc.open_agent(dsn, seeds, st["key"])
flt = json.dumps({"agent_id_hash": "agent-a"})
reads = {
    "get_trace_summary": lambda: e.get_trace_summary(st["trace"]),
    "list_trace_summaries(10)": lambda: e.list_trace_summaries(flt, None, 10),
    "lookup_trust_grant": lambda: e.lookup_trust_grant(st["peer"], "technical", "*"),
    "get_trust_grant": lambda: e.get_trust_grant(st["grant"]),
    "secrets_is_healthy": lambda: e.secrets_is_healthy(),
    "count_traces": lambda: e.count_traces(flt),
    "list_federation_keys": lambda: e.list_federation_keys("{}", None, 10, None),
    "secrets_get_access_logs": lambda: e.secrets_get_access_logs(None, 10),
    "task_get(unknown)": lambda: e.task_get("no such task"),
}
out = {}
for name in json.loads(sys.argv[7]):
    fn = reads[name]
    for _ in range(20):
        fn()
    times = []
    for _ in range(calls):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    times.sort()
    out[name] = times[len(times) // 2] / 1000.0
e.close()
out["build_type"] = getattr(q, "__build_type__", "unknown")
print(json.dumps(out))
'''


def child(build, mode, dsn, work, calls, arg):
    run = subprocess.run([sys.executable, "-c", CHILD, build, os.path.join(HERE, "..", "examples"), mode, dsn, work,
                          str(calls), arg], capture_output=True, text=True,
                         env=dict(os.environ, QUARN_DATA_DIR=work))
    if run.returncode != 0:
        sys.exit(f"bench_prepared_reads: {mode} child of {build} failed:\n{run.stderr[-2000:]}")
    return json.loads(run.stdout.strip().splitlines()[-1]) if mode == "time" else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_a")
    ap.add_argument("build_b")
    ap.add_argument("--traces", type=int, nargs="+", default=[1000, 10000])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--calls", type=int, default=300)
    a = ap.parse_args()
    builds = [os.path.abspath(a.build_a), os.path.abspath(a.build_b)]
    print(f"bench_prepared_reads: A = {builds[0]}\n                      B = {builds[1]}", flush=True)
    for traces in [0] + a.traces:
        work = tempfile.mkdtemp(prefix="quarn-bench-prepared-")
        try:
            dsn = f"sqlite://{work}/store.db"
            child(builds[0], "fill", dsn, work, 0, str(traces))
            figures = {0: {r: [] for r in READS}, 1: {r: [] for r in READS}}
            build_types = ["unknown", "unknown"]
            for rnd in range(a.rounds):
                # The sides alternate: A B, then B A.
                for side in ((0, 1) if rnd % 2 == 0 else (1, 0)):
                    got = child(builds[side], "time", dsn, work, a.calls, json.dumps(READS))
                    build_types[side] = got["build_type"]
                    for r in READS:
                        figures[side][r].append(got[r])
            print(f"\n{traces} traces: median of {a.rounds} rounds of {a.calls} calls, us per call "
                  f"(CMAKE_BUILD_TYPE A={build_types[0]}, B={build_types[1]})")
            print(f"  {'read':<26}{'A':>10}{'B':>10}{'B/A':>8}" + ("   A/task_get  B/task_get" if traces == 0 else ""))
            med = {s: {r: statistics.median(figures[s][r]) for r in READS} for s in (0, 1)}
            for r in READS:
                line = f"  {r:<26}{med[0][r]:>10.1f}{med[1][r]:>10.1f}{med[1][r] / med[0][r]:>8.2f}"
                if traces == 0:
                    base = [med[s]["task_get(unknown)"] for s in (0, 1)]
                    line += f"{med[0][r] / base[0]:>13.1f}{med[1][r] / base[1]:>12.1f}"
                print(line, flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

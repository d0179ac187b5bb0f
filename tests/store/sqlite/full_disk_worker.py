"""Runs one write that returns rows on a SQLite file that cannot grow, in a process of its own.

    python full_disk_worker.py <database file> <case>

The engine opens the file and makes the case's rows; then the process may write no byte past the
end of the write-ahead log (RLIMIT_FSIZE, with SIGXFSZ ignored). A commit writes its pages at the
log's end, so it fails there as on a full disk (SQLite reads the short write's EFBIG as "disk I/O
error", where a full disk's ENOSPC reads "database or disk is full"; the commit fails the same way).
The write runs under that limit; the limit is lifted and the case's reads say what was stored. One
JSON line is printed: the write's answer or the exception it raised, and the reads.

The limit is the process's own, so the test's process keeps writing freely. The file was made and
closed by another engine before, so this one finds no log waiting for a checkpoint: nothing but
the case's own statements writes to it while the limit holds, and the log is not emptied under them.
"""
import json
import os
import resource
import signal
import sys

import quarn_dizoziz as q

T0 = "2024-05-01T06:30:00Z"
WINDOW = {"tenant_id": "t1", "period_start": "2024-05-01T06:00:00Z", "period_end": "2024-05-01T12:00:00Z",
          "locked_by": "w1"}


def consolidate(e):
    return json.loads(e.telemetry_consolidate_period(json.dumps(WINDOW)))


def record_metric(e):
    e.telemetry_record_metric(json.dumps({"metric_name": "cpu", "tenant_id": "t1", "value": 1.5, "observed_at": T0}))


TASK = {"task_id": "t1", "channel_id": "ch", "description": "do it", "status": "pending", "created_at": T0,
        "updated_at": T0, "agent_occurrence_id": "occ"}
NODE = {"node_id": "n1", "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1, "updated_by": "u",
        "updated_at": T0, "created_at": T0}


# name: (the rows made before the limit, the write under it, the reads after it)
CASES = {
    "next_sequence of a new stream": (
        lambda e: None,
        lambda e: e.next_sequence("seq-id", "s"),
        lambda e: [e.peek_sequence("seq-id", "s"), e.next_sequence("seq-id", "s")]),
    "next_sequence of a stored stream": (
        lambda e: e.next_sequence("seq-id", "s"),
        lambda e: e.next_sequence("seq-id", "s"),
        lambda e: [e.peek_sequence("seq-id", "s"), e.next_sequence("seq-id", "s")]),
    "the consolidation lock's insert": (
        record_metric,
        consolidate,
        consolidate),
    "the consolidation lock's stale break": (
        record_metric,
        consolidate,
        consolidate),
    "a maintenance lock": (
        lambda e: None,
        lambda e: e.lock_try_acquire("k", "w1", 300),
        lambda e: [e.lock_get("k"), json.loads(e.lock_try_acquire("k", "w1", 300))["locked_by"]]),
    "the secrets filter catalogue": (
        lambda e: None,
        lambda e: e.secrets_update_filter_config('{"config_id": "global", "new_config": {"patterns": []}}', "ops"),
        lambda e: [json.loads(e.secrets_get_filter_config())["version"],
                   json.loads(e.secrets_update_filter_config('{"config_id": "global", "new_config": {}}',
                                                             "ops"))["new_version"]]),
    "a task": (
        lambda e: None,
        lambda e: e.task_upsert(json.dumps(TASK)),
        lambda e: e.task_get("t1")),
    "a graph node": (
        lambda e: None,
        lambda e: e.quarngraph_upsert_node(json.dumps(NODE), 0),
        lambda e: e.quarngraph_get_node("n1", "LOCAL")),
}


def log_bytes(path):
    try:
        return os.path.getsize(path + "-wal")
    except FileNotFoundError:
        return 0


def main():
    path, case = sys.argv[1], sys.argv[2]
    make, write, read = CASES[case]
    e = q.Engine(f"sqlite://{path}", "k")
    make(e)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (log_bytes(path) + 1, hard))
    try:
        result = {"answer": write(e)}
    except Exception as failure:  # noqa: BLE001 - the answer is what the test reads
        result = {"raised": type(failure).__name__, "text": str(failure)}
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    result["after"] = read(e)
    e.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()

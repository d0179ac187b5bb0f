"""Crash safety of the outbound queue with real processes, on both backends. Workers are started
together through pipes and killed at points the test learns from their output; nothing waits on
time."""
import json
import os
import random
import signal
import subprocess
import sys
import threading
from datetime import timedelta

from outbound_support import DEST, OTHER, iso, now_utc

WORKER = os.path.join(os.path.dirname(__file__), "outbound_worker.py")


class Worker:
    def __init__(self, mode, dsn, name, arg=None):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        cmd = [sys.executable, WORKER, mode, dsn, name] + ([str(arg)] if arg is not None else [])
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        assert self.line() == "ready"

    def line(self):
        text = self.p.stdout.readline()
        assert text, f"worker ended early with {self.p.poll()}"
        return text.rstrip("\n")

    def go(self):
        self.p.stdin.write("go\n")
        self.p.stdin.flush()

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def finish(self):
        result = json.loads(self.line())
        self.p.stdin.close()
        assert self.p.wait() == 0
        return result


def enqueue_many(queue, n, ack_every=0):
    ids = []
    for i in range(n):
        body = b"body-%d" % i
        ack = bool(ack_every) and i % ack_every == 0
        ids.append(queue.enqueue(body, requires_ack=ack, ack_timeout_seconds=3600 if ack else None,
                                 destination_key_id=DEST if i % 3 else OTHER))
    return ids


def test_concurrent_workers_claim_every_row_exactly_once(queue):
    ids = enqueue_many(queue, 240, ack_every=2)
    procs = [Worker("drain", queue.db.dsn, f"proc-{i}") for i in range(2)]
    results, swept = {}, []
    start = threading.Barrier(3)

    def thread_worker(name):
        start.wait()
        claimed = []
        while rows := queue.e.claim_pending_outbound(5, 3600, name):
            for row in rows:
                claimed.append([row["queue_id"], row["attempt_count"]])
                queue.e.mark_transport_delivered(row["queue_id"], name)
                if row["requires_ack"]:
                    queue.e.mark_ack_received(row["queue_id"], b"ack")
        results[name] = claimed

    def sweeper():
        start.wait()
        while any(p.p.poll() is None for p in procs) and len(results) < 2:
            swept.append(queue.e.sweep_expired_claims() + queue.e.sweep_ttl_expired() + queue.e.sweep_ack_timeouts())

    threads = [threading.Thread(target=thread_worker, args=(f"thread-{i}",)) for i in range(2)]
    threads.append(threading.Thread(target=sweeper))
    for t in threads[:2]:
        t.start()
    for p in procs:
        p.go()
    threads[2].start()
    for i, p in enumerate(procs):
        results[f"proc-{i}"] = p.finish()
    for t in threads:
        t.join()
    claims = [c for claimed in results.values() for c in claimed]
    assert sorted(c[0] for c in claims) == sorted(ids)  # none lost, none claimed twice
    assert {c[1] for c in claims} == {1}
    assert set(swept) <= {0}
    final = queue.e.list_outbound(limit=1000)
    assert {r["status"] for r in final} == {"delivered"}
    assert all((r["ack_envelope_bytes"] is not None) == r["requires_ack"] for r in final)


def check_pending_or_wholly_claimed(queue, name):
    for row in queue.e.list_outbound(limit=10_000):
        if row["status"] == "pending":
            assert (row["attempt_count"], row["claimed_by"], row["claimed_until"], row["last_attempt_at"]) == (
                0, None, None, None)
        else:
            assert row["status"] == "sending"
            assert row["attempt_count"] == 1 and row["claimed_by"] == name
            assert row["claimed_until"] is not None and row["last_attempt_at"] is not None


def test_workers_killed_mid_claim_leave_rows_pending_or_wholly_claimed(queue):
    enqueue_many(queue, 150)
    rng = random.Random(2718)
    for round_ in range(4):
        name = f"victim-{round_}"
        w = Worker("claim_loop", queue.db.dsn, name, 3)
        w.go()
        reported = []
        for _ in range(rng.randrange(0, 6)):
            reported += w.line().split()[1:]
        w.kill()
        check_pending_or_wholly_claimed(queue, name)
        for qid in reported:
            assert queue.status(qid)["claimed_by"] == name
        # The next round's worker starts from a clean slate: the victim's rows go back.
        queue.db.script(f"UPDATE {queue.db.table} SET claimed_until = '2020-01-01T00:00:00+00:00' "
                        "WHERE status = 'sending';")
        queue.e.sweep_expired_claims()
        queue.db.script(f"UPDATE {queue.db.table} SET attempt_count = 0, last_attempt_at = NULL;")


def test_a_worker_killed_after_its_claim_leaves_rows_sending_until_the_lease_ends(queue):
    ids = enqueue_many(queue, 8)
    w = Worker("hold", queue.db.dsn, "doomed", 5)
    w.go()
    held = w.line().split()[1:]
    assert len(held) == 5
    w.kill()
    for qid in held:
        assert queue.status(qid)["status"] == "sending"
    assert queue.e.sweep_expired_claims() == 0  # the lease has not ended
    # The lease runs out (its end moved into the past, as an hour passing would).
    ended = iso(now_utc() - timedelta(seconds=1))
    for qid in held:
        queue.db.update(qid, claimed_until=f"'{ended}'")
    assert queue.e.sweep_expired_claims() == 5
    again = {r["queue_id"]: r["attempt_count"] for r in queue.e.claim_pending_outbound(100, 3600, "heir")}
    assert set(again) == set(ids)
    assert {again[qid] for qid in held} == {2}
    assert {again[qid] for qid in set(ids) - set(held)} == {1}


def test_an_ack_racing_the_timeout_sweep_has_exactly_one_winner(queue, tmp_path):
    ids = [queue.to_awaiting_ack(b"race-%d" % i, ack_timeout_seconds=60) for i in range(40)]
    long_ago = f"'{iso(now_utc() - timedelta(hours=1))}'"
    queue.db.script(f"UPDATE {queue.db.table} SET transport_delivered_at = {long_ago};")
    id_file = tmp_path / "ids"
    id_file.write_text(" ".join(ids))
    receipts = Worker("receipts", queue.db.dsn, "acker", id_file)
    sweeper = Worker("sweeper", queue.db.dsn, "sweeper", str(id_file) + ".done")
    receipts.go()
    sweeper.go()
    won = receipts.finish()
    swept = sweeper.finish()
    assert sum(won.values()) + swept == len(ids)
    for qid in ids:
        row = queue.status(qid)
        if won[qid]:
            assert row["status"] == "delivered" and row["ack_envelope_bytes"] == b"ack"
        else:
            assert row["status"] == "pending" and row["last_error_class"] == "ack_timeout"
            assert row["ack_envelope_bytes"] is None

"""A sending worker in a process of its own, for the crash-safety tests.

    python outbound_worker.py MODE DSN NAME [ARG]

The worker opens its engine, writes "ready" and waits for a line on stdin before it starts, so the
test starts workers together without guessing at times. Every line it writes is flushed at once:
the test reads them to know how far the worker has come. Modes:

  drain       claim(7) until nothing is due; report each row delivered, finish ACK rows through
              match and receipt; last line: JSON list of [queue_id, attempt_count] claimed
  claim_loop  claim(ARG) forever, one line "claimed <ids>" per claim (the test kills it)
  hold        claim(ARG) once, write "held <ids>", then wait forever (the test kills it)
  receipts    ARG is a file of queue ids; mark_ack_received each; last line: JSON {id: ok}
  sweeper     sweep_ack_timeouts until the file ARG exists, then once more; last line: the total
"""
import hashlib
import json
import os
import sys

import quarn_dizoziz as q


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def drain(e, name):
    claimed = []
    while True:
        rows = e.claim_pending_outbound(7, 3600, name)
        if not rows:
            break
        for row in rows:
            claimed.append([row["queue_id"], row["attempt_count"]])
            e.mark_transport_delivered(row["queue_id"], name)
            if row["requires_ack"]:
                match = e.match_ack_to_outbound(row["body_sha256"], destination_key_id=row["destination_key_id"])
                e.mark_ack_received(match["queue_id"], b"ack:" + hashlib.sha256(row["envelope_bytes"]).digest())
    out(json.dumps(claimed))


def main():
    mode, dsn, name = sys.argv[1:4]
    arg = sys.argv[4] if len(sys.argv) > 4 else None
    e = q.Engine(dsn, "k")
    out("ready")
    sys.stdin.readline()
    if mode == "drain":
        drain(e, name)
    elif mode == "claim_loop":
        while True:
            rows = e.claim_pending_outbound(int(arg), 3600, name)
            out("claimed " + " ".join(r["queue_id"] for r in rows))
    elif mode == "hold":
        rows = e.claim_pending_outbound(int(arg), 3600, name)
        out("held " + " ".join(r["queue_id"] for r in rows))
        sys.stdin.readline()
    elif mode == "receipts":
        with open(arg) as f:
            ids = f.read().split()
        results = {}
        for qid in ids:
            try:
                e.mark_ack_received(qid, b"ack")
                results[qid] = True
            except ValueError as err:
                assert str(err) == "outbound_invalid_transition", err
                results[qid] = False
        with open(arg + ".done", "w"):
            pass
        out(json.dumps(results))
    elif mode == "sweeper":
        total = 0
        while not os.path.exists(arg):
            total += e.sweep_ack_timeouts()
        total += e.sweep_ack_timeouts()
        out(str(total))
    e.close()


if __name__ == "__main__":
    main()

"""An engine on a SQLite file in a process of its own, driven line by line from stdin.

    python sqlite_library_worker.py DB_PATH

It opens the engine, writes "ready", then runs one command a line and answers each with one line
(flushed at once, so the test knows how far it has come before it kills the process):

  put PREFIX N    write graph nodes PREFIX-0 .. PREFIX-(N-1), each its own acknowledged call;
                  answers "put N"
  look            Python's own sqlite3 module, in this same process, opens the file, reads the
                  node count and closes it again; answers "looked COUNT"
  exit            closes nothing and ends the process
"""
import json
import sqlite3
import sys

import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"


def node_json(node_id):
    return json.dumps({"node_id": node_id, "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1,
                       "updated_by": "u", "updated_at": T0, "created_at": T0})


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    path = sys.argv[1]
    engine = q.Engine(f"sqlite://{path}", "k")
    out("ready")
    for line in sys.stdin:
        words = line.split()
        if words[0] == "put":
            prefix, n = words[1], int(words[2])
            for i in range(n):
                engine.quarngraph_upsert_node(node_json(f"{prefix}-{i}"), 0)
            out(f"put {n}")
        elif words[0] == "look":
            con = sqlite3.connect(path, timeout=30)
            (count,) = con.execute("SELECT count(*) FROM quarngraph_nodes").fetchone()
            con.close()
            out(f"looked {count}")
        elif words[0] == "exit":
            break


if __name__ == "__main__":
    main()

"""The engine's SQLite file beside Python's own sqlite3 module, which carries another SQLite library:
in the engine's process the two keep each other out as two processes do, nothing the engine
acknowledged is lost to a kill afterwards, the last close still checkpoints and removes the log,
and processes still exclude each other. SQLite only: the clash is between two SQLite libraries."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading

import pytest
import quarn_dizoziz as q

from sqlite_library_worker import node_json

WORKER = os.path.join(os.path.dirname(__file__), "sqlite_library_worker.py")

_CHECK = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
print(json.dumps({
    "integrity": [r[0] for r in con.execute("PRAGMA integrity_check")],
    "nodes": sorted(r[0] for r in con.execute("SELECT node_id FROM quarngraph_nodes")),
    "others": [r[0] for r in con.execute("SELECT x FROM other_writer")] if con.execute(
        "SELECT 1 FROM sqlite_master WHERE name = 'other_writer'").fetchone() else None,
}))
con.close()
"""


def check_from_a_fresh_process(path):
    """The file as a process of its own sees it: integrity_check's rows, node ids, other_writer rows."""
    out = subprocess.run([sys.executable, "-c", _CHECK, path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def stdlib_in_another_process(path, script):
    subprocess.run([sys.executable, "-c", "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=30)\n"
                    "con.executescript(sys.argv[2])\ncon.close()", path, script], check=True, capture_output=True)


class Worker:
    def __init__(self, path):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.p = subprocess.Popen([sys.executable, WORKER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, env=env)
        assert self.line() == "ready"

    def line(self):
        text = self.p.stdout.readline()
        assert text, f"worker ended early with {self.p.poll()}"
        return text.rstrip("\n")

    def send(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()

    def ask(self, command):
        self.send(command)
        return self.line()

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def finish(self):
        self.send("exit")
        self.p.stdin.close()
        assert self.p.wait() == 0


def ids(prefix, n):
    return [f"{prefix}-{i}" for i in range(n)]


def put(engine, prefix, n):
    for node_id in ids(prefix, n):
        engine.quarngraph_upsert_node(node_json(node_id), 0)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "engine.db")


def test_a_look_through_python_sqlite3_in_the_engines_process_loses_nothing_at_a_kill(path):
    worker = Worker(path)
    assert worker.ask("put a 5") == "put 5"
    # Python's sqlite3 opens the file in the engine's process, reads and closes it.
    assert worker.ask("look") == "looked 5"
    assert worker.ask("put b 20") == "put 20"
    # Another process writes meanwhile, then the engine goes on.
    stdlib_in_another_process(path, "CREATE TABLE other_writer (x); INSERT INTO other_writer VALUES (7);")
    assert worker.ask("look") == "looked 25"
    assert worker.ask("put c 5") == "put 5"
    worker.kill()

    seen = check_from_a_fresh_process(path)
    assert seen["integrity"] == ["ok"]
    assert seen["nodes"] == sorted(ids("a", 5) + ids("b", 20) + ids("c", 5))
    assert seen["others"] == [7]
    # Reopened, the engine reads every row it acknowledged.
    e = q.Engine(f"sqlite://{path}", "k")
    assert all(e.quarngraph_get_node(i, "LOCAL") is not None for i in ids("a", 5) + ids("b", 20) + ids("c", 5))


def test_python_sqlite3_in_the_engines_process_cannot_write_while_the_engine_holds_its_write_lock(path):
    e = q.Engine(f"sqlite://{path}", "k")
    con = sqlite3.connect(path, timeout=0, isolation_level=None)
    con.execute("CREATE TABLE stdlib_rows (x INTEGER NOT NULL)")
    refused, written, stop = [], [], threading.Event()

    def engine_writes():
        # The engine writes until Python's sqlite3 has met its write lock (or a bounded number of times).
        for i in range(20000):
            if stop.is_set():
                break
            e.quarngraph_upsert_node(node_json(f"w-{i}"), 0)
            written.append(f"w-{i}")

    writer = threading.Thread(target=engine_writes)
    writer.start()
    try:
        stdlib_rows = []
        while writer.is_alive() and not refused:
            try:
                con.execute("INSERT INTO stdlib_rows VALUES (?)", (len(stdlib_rows),))
                stdlib_rows.append(len(stdlib_rows))
            except sqlite3.OperationalError as exc:
                refused.append(str(exc))
    finally:
        stop.set()
        writer.join()
    assert refused == ["database is locked"]
    # Refused, not merged: both writers' rows are whole once each has had its turn.
    con.execute("PRAGMA busy_timeout = 30000")
    con.execute("INSERT INTO stdlib_rows VALUES (?)", (len(stdlib_rows),))
    stdlib_rows.append(len(stdlib_rows))
    assert [r[0] for r in con.execute("SELECT x FROM stdlib_rows ORDER BY x")] == stdlib_rows
    con.close()
    assert json.loads(e.quarngraph_get_node(written[-1], "LOCAL"))["node_id"] == written[-1]
    seen = check_from_a_fresh_process(path)
    assert seen["integrity"] == ["ok"]
    assert seen["nodes"] == sorted(written)


def test_two_engine_connections_still_checkpoint_and_remove_the_log_on_the_last_close(path):
    e = q.Engine(f"sqlite://{path}", "k")
    # About 2,500 log pages: past the background checkpointer's threshold, so its connection opens
    # and checkpoints beside the writer's.
    big = json.dumps({"blob": "x" * 1_000_000})
    for i in range(10):
        e.quarngraph_upsert_node(node_json(f"big-{i}").replace('"attributes": {}', f'"attributes": {big}'), 0,
                                 bulk_import=True)
    # A look through Python's sqlite3 in between changes nothing of that.
    con = sqlite3.connect(path)
    assert con.execute("SELECT count(*) FROM quarngraph_nodes").fetchone() == (10,)
    con.close()
    assert os.path.exists(path + "-wal")
    put(e, "small", 5)
    del e
    q.reset_engine()
    assert not os.path.exists(path + "-wal")
    seen = check_from_a_fresh_process(path)
    assert seen["integrity"] == ["ok"]
    assert seen["nodes"] == sorted(ids("big", 10) + ids("small", 5))


def test_processes_still_exclude_each_other(path):
    e = q.Engine(f"sqlite://{path}", "k")
    put(e, "first", 1)
    worker = Worker(path)
    # Another process cannot take the file from the open engines (leaving WAL needs every other
    # connection gone), and its close leaves the log to them.
    leave_wal = subprocess.run(
        [sys.executable, "-c", "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=0)\n"
         "try:\n    con.execute('PRAGMA journal_mode = DELETE')\nexcept sqlite3.OperationalError as exc:\n"
         "    print(exc)\ncon.close()", path], capture_output=True, text=True, check=True).stdout
    assert leave_wal == "database is locked\n"
    assert os.path.exists(path + "-wal")
    # Two engines in two processes write at once: every row of each is there, the file is whole.
    worker.send("put other 300")
    put(e, "mine", 300)
    assert worker.line() == "put 300"
    worker.finish()
    seen = check_from_a_fresh_process(path)
    assert seen["integrity"] == ["ok"]
    assert seen["nodes"] == sorted(ids("first", 1) + ids("other", 300) + ids("mine", 300))

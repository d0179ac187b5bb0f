"""A SQLite file's write-ahead log stays bounded when another process keeps reading it, and a vacuum
leaves it empty."""
import os
import subprocess
import sys
import time

import pytest
import quarn_dizoziz as q

from sqlite_child import run_script

# SqliteBackend::kWalLimitBytes: the log is emptied past it, and cut back to it when it restarts.
WAL_LIMIT = 16 * 1024 * 1024

# Another process holding one read snapshot open until told to let go. It stays alive across the
# engine's writes, so it cannot be one of tests/sqlite_child.py's scripts (which close everything
# before they answer).
READER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN")
con.execute("SELECT count(*) FROM sqlite_master").fetchall()
print("reading", flush=True)
sys.stdin.readline()
con.execute("COMMIT")
con.close()
print("done", flush=True)
"""


# Another process's engine on the same file, which writes and reads in a loop until its stdin
# closes (or, given "idle", opens the file and only waits).
LOAD = r"""
import os, sys, threading
import quarn_dizoziz as q
engine = q.Engine(f"sqlite://{sys.argv[1]}", "k")
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("running", flush=True)
i = 0
while sys.argv[2] != "idle" and not done.is_set():
    stream = f"s{i % 64}"
    engine.next_sequence(sys.argv[2], stream)
    engine.peek_sequence(sys.argv[2], stream)
    i += 1
done.wait()
engine.close()
print("done", flush=True)
"""

# A table of about `mib` MiB of random pages behind the engine's back (before it opens the file), so
# that a vacuum copies that much into the log.
FILLER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("CREATE TABLE IF NOT EXISTS filler (body BLOB)")
con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO filler SELECT randomblob(3000) FROM n", (int(sys.argv[2]) * 256,))
con.commit()
con.close()
"""


def wal_bytes(db):
    try:
        return os.path.getsize(f"{db}-wal")
    except FileNotFoundError:
        return 0


def start_load(db, mode):
    p = subprocess.Popen([sys.executable, "-c", LOAD, str(db), mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, QUARN_DIZOZIZ_KEYRING_PATH_OK="1"))
    assert p.stdout.readline() == "running\n"
    return p


def stop_load(processes):
    for p in processes:
        p.stdin.close()
    assert [p.stdout.readline() for p in processes] == ["done\n"] * len(processes)
    assert [p.wait(timeout=120) for p in processes] == [0] * len(processes)


@pytest.mark.parametrize("call", ["maintenance_vacuum", "maintain"])
def test_a_vacuum_returns_with_the_log_emptied_beside_another_process(tmp_path, call):
    db = tmp_path / "engine.db"
    run_script(FILLER, db, 4)
    engine = q.Engine(f"sqlite://{db}", "k")
    other = start_load(db, "idle")
    try:
        for _ in range(3):
            getattr(engine, call)()
            # The vacuum wrote the whole database (some 4 MiB) into the log; none of it is left.
            assert wal_bytes(db) == 0
    finally:
        stop_load([other])
    engine.close()


def test_vacuums_beside_processes_that_write_and_read_keep_the_log_bounded(tmp_path):
    db = tmp_path / "engine.db"
    run_script(FILLER, db, 4)
    engine = q.Engine(f"sqlite://{db}", "k")
    load = [start_load(db, "a"), start_load(db, "b")]
    sizes = []
    try:
        for i in range(16):
            getattr(engine, "maintain" if i % 3 == 2 else "maintenance_vacuum")()
            sizes.append((os.path.getsize(db), wal_bytes(db)))
    finally:
        stop_load(load)
    assert [wal <= 4 * size + 64 * 1024 * 1024 for size, wal in sizes] == [True] * len(sizes), sizes
    engine.close()


def test_a_log_grown_behind_another_process_is_emptied_once_both_are_idle(tmp_path):
    db = tmp_path / "engine.db"
    # Large enough that one vacuum's copy passes the limit: a vacuum waits a while for the reader
    # before it gives up and returns.
    run_script(FILLER, db, 24)
    engine = q.Engine(f"sqlite://{db}", "k")
    reader = subprocess.Popen([sys.executable, "-c", READER, str(db)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "reading\n"
        # Each vacuum writes the whole database into the log, which the reader keeps from restarting.
        for _ in range(1000):
            if wal_bytes(db) > WAL_LIMIT * 5 // 4:
                break
            engine.maintenance_vacuum()
        assert wal_bytes(db) > WAL_LIMIT * 5 // 4
        reader.stdin.write("let go\n")
        reader.stdin.flush()
        assert reader.stdout.readline() == "done\n"
    finally:
        reader.stdin.close()
        reader.wait(timeout=60)
    # Neither side writes any more; the engine's checkpointer empties the log on its own. A bounded
    # wait for that state, not a measurement.
    deadline = time.monotonic() + 120
    while wal_bytes(db) >= WAL_LIMIT and time.monotonic() < deadline:
        time.sleep(0.05)
    assert wal_bytes(db) < WAL_LIMIT
    assert engine.maintenance_vacuum()
    engine.close()

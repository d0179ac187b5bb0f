"""A SQLite file's write-ahead log stays bounded when another process keeps reading it."""
import os
import subprocess
import sys
import time

import quarn_dizoziz as q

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


def wal_bytes(db):
    try:
        return os.path.getsize(f"{db}-wal")
    except FileNotFoundError:
        return 0


def test_a_log_grown_behind_another_process_is_emptied_once_both_are_idle(tmp_path):
    db = tmp_path / "engine.db"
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

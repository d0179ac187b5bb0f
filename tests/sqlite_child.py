"""Runs the fixtures' raw-SQLite scripts in one long-lived child process instead of a new Python
process per statement.

The scripts run outside the test's process for a reason: the engine links its own copy of SQLite,
and a second copy in the test's process would drop the engine's file locks when it closed the file.
Any other process does as well as a fresh one, as long as nothing of the file stays open in it
between two scripts: the child closes every connection a script left open (and collects it) before
it answers, so the engine sees the same thing as when the script's own process had ended. What a
script prints is its answer; a script that fails raises subprocess.CalledProcessError with its
traceback as stderr, as `subprocess.run(..., check=True)` of the script did.

Starting Python once per raw statement was most of the cost of the SQLite tests that plant or read
rows behind the engine's back.

A script cannot hold a lock past its answer; `holding_write_lock` keeps a process of its own that
holds the file's write lock for as long as a block runs.
"""
import contextlib
import json
import os
import subprocess
import sys

_SERVER = r"""
import contextlib, gc, io, json, sqlite3, sys, traceback

# The requests and answers travel on descriptors of their own, so a script may print anything.
requests = open(int(sys.argv[1]), "r", encoding="utf-8")
answers = open(int(sys.argv[2]), "w", encoding="utf-8")
for line in requests:
    code, argv = json.loads(line)
    out = io.StringIO()
    scope = {"__name__": "__main__"}
    failure = None
    sys.argv = ["-c", *argv]
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, "<runner>", "exec"), scope)
    except SystemExit as e:
        if e.code not in (None, 0):
            failure = str(e.code)
    except BaseException:
        failure = traceback.format_exc()
    # Nothing of the database stays open once the script is done: its connections are closed as
    # its process's exit would have closed them (without a commit).
    for value in list(scope.values()):
        if isinstance(value, (sqlite3.Connection, sqlite3.Cursor)):
            with contextlib.suppress(Exception):
                value.close()
    scope.clear()
    gc.collect()
    answers.write(json.dumps([out.getvalue(), failure]) + "\n")
    answers.flush()
"""


class _Child:
    def __init__(self):
        self.proc = None
        self.pid = None

    def _start(self):
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        self.proc = subprocess.Popen([sys.executable, "-c", _SERVER, str(to_child_r), str(from_child_w)],
                                     pass_fds=(to_child_r, from_child_w), stdin=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.requests = os.fdopen(to_child_w, "w", encoding="utf-8")
        self.answers = os.fdopen(from_child_r, "r", encoding="utf-8")
        self.pid = os.getpid()

    def run(self, code, *argv):
        # A forked test process starts a child of its own rather than sharing its parent's pipes.
        if self.proc is None or self.pid != os.getpid() or self.proc.poll() is not None:
            self._start()
        self.requests.write(json.dumps([code, [str(a) for a in argv]]) + "\n")
        self.requests.flush()
        line = self.answers.readline()
        if not line:
            self.proc = None
            raise RuntimeError("the SQLite runner process ended")
        out, failure = json.loads(line)
        if failure is not None:
            raise subprocess.CalledProcessError(1, [sys.executable, "-c", "<runner>", *argv], out, failure)
        return out


_child = _Child()


def run_script(code, *argv):
    """Runs `code` as `python -c code argv...` would and answers what it printed."""
    return _child.run(code, *argv)


# Another process's write transaction on a SQLite file, held until a line comes in.
_HOLD_WRITE_LOCK = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.readline()
con.execute("ROLLBACK")
con.close()
"""


@contextlib.contextmanager
def holding_write_lock(path):
    """Another process holds the write lock of the SQLite file at `path` (a BEGIN IMMEDIATE that
    writes nothing) from before the block runs until it ends; readers of the file are not held up."""
    holder = subprocess.Popen([sys.executable, "-c", _HOLD_WRITE_LOCK, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        yield
    finally:
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.wait() == 0

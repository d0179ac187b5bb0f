"""A database of its own for one test, on either backend."""
import contextlib
import os
import subprocess
import uuid
from urllib.parse import urlsplit, urlunsplit

_OK = "__quarn_admin_ok__"
_FAILED = "__quarn_admin_failed__"


class _AdminSession:
    """One psql session on an administration database, kept open for the test process: creating and
    dropping the tests' databases is one statement each, and a new psql (a process start, a
    connection and its password exchange) for each of them cost more than the statement. Each
    statement runs on its own, outside any transaction, as `psql -c` ran it; after it the session
    prints whether it failed, and a failure raises CalledProcessError with the server's message."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.proc = subprocess.Popen(["psql", dsn, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.pid = os.getpid()

    def usable(self):
        return self.pid == os.getpid() and self.proc.poll() is None

    def run(self, statement):
        self.proc.stdin.write(f"{statement}\n;\n\\if :ERROR\n\\echo {_FAILED}\n\\else\n\\echo {_OK}\n\\endif\n")
        self.proc.stdin.flush()
        said = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise subprocess.CalledProcessError(self.proc.wait(), ["psql", "-c", statement], "", "".join(said))
            if line.rstrip("\n") == _OK:
                return
            if line.rstrip("\n") == _FAILED:
                raise subprocess.CalledProcessError(1, ["psql", "-c", statement], "", "".join(said))
            said.append(line)

    def close(self):
        if self.usable():
            self.proc.stdin.close()
            self.proc.wait()


_sessions = {}


def pg_admin(dsn, statement):
    """Runs a statement about whole databases (CREATE, ALTER or DROP DATABASE) on the server of `dsn`.
    The session is on the server's "postgres" database, never on a database the tests use: a test
    that counts the sessions on its own database sees none of it, and no database the session is on
    is ever dropped under it."""
    server = urlunsplit(urlsplit(dsn)._replace(path="/postgres"))
    session = _sessions.get(server)
    if session is None or not session.usable():
        session = _sessions[server] = _AdminSession(server)
    session.run(statement)


def close_admin_sessions():
    """Ends the administration sessions (at the end of the test process)."""
    while _sessions:
        _sessions.popitem()[1].close()


@contextlib.contextmanager
def fresh_database(backend_dsn, tmp_path, prefix):
    """Yields (kind, dsn, path): a file in the test's own folder on SQLite; on PostgreSQL a new
    database named `prefix` + a random suffix, dropped when the test ends (after the engine slot is
    emptied, so no pooled client holds it)."""
    if backend_dsn.startswith("sqlite"):
        yield "sqlite", backend_dsn, str(tmp_path / "engine.db")
        return
    name = prefix + uuid.uuid4().hex[:12]
    pg_admin(backend_dsn, f'CREATE DATABASE "{name}"')
    try:
        yield "postgres", urlunsplit(urlsplit(backend_dsn)._replace(path="/" + name)), None
    finally:
        import quarn_dizoziz

        quarn_dizoziz.reset_engine()
        pg_admin(backend_dsn, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

"""Fixtures of the secrets tests: a database of its own per test on either backend, read and written
behind the engine's back (sqlite3 in a subprocess for SQLite, psql for PostgreSQL)."""
import json
import subprocess

import pytest

from fresh_database import fresh_database
from sqlite_child import run_script

_SQLITE_RUNNER = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
rows = con.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()
con.commit()
con.close()
print(json.dumps([[None if v is None else (v.hex() if isinstance(v, bytes) else str(v)) for v in r] for r in rows]))
"""


class Db:
    """One fresh database: its connection string and raw SQL access (rows as text, blobs as hex)."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    @property
    def sqlite(self):
        return self.kind == "sqlite"

    def table(self, name):
        return f"quarnvorn_secrets_{name}" if self.sqlite else f"quarnvorn_secrets.{name}"

    def sql(self, text, *params):
        """Runs one statement with $1.. parameters given as text; answers its rows."""
        if self.sqlite:
            for i in range(len(params), 0, -1):
                text = text.replace(f"${i}", f"?{i}")
            out = run_script(_SQLITE_RUNNER, self.path, text, json.dumps(list(params)))
            return [tuple(r) for r in json.loads(out)]
        args = ["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-tA", "-F", "\x1f", "-R", "\x1e",
                "-P", "null=<NULL>"]
        for i, p in enumerate(params):
            args += ["-v", f"p{i + 1}={p}"]
            text = text.replace(f"${i + 1}", f":'p{i + 1}'")
        out = subprocess.run(args, input=text, capture_output=True, text=True, check=True).stdout
        rows = []
        for line in out.split("\x1e"):
            line = line.strip("\n")
            if line:
                rows.append(tuple(None if v == "<NULL>" else v for v in line.split("\x1f")))
        return rows



@pytest.fixture
def fresh_db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_secrets_") as (kind, dsn, path):
        yield Db(kind, dsn, path)


@pytest.fixture
def engine(fresh_db):
    import quarn_dizoziz as q

    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()


@pytest.fixture
def keyed(engine):
    """An engine whose store has an active software master key."""
    engine.secrets_rotate_master_key(None, "setup")
    return engine

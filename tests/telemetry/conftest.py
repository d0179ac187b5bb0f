"""Fixtures of the telemetry and time-series tests: a database of its own per test on either
backend, an engine on it, and raw SQL behind the engine's back (sqlite3 in another process for
SQLite, psql for PostgreSQL)."""
import json
import subprocess
import sys

import pytest

from fresh_database import fresh_database

_SQLITE_RUNNER = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
cur = con.cursor()
rows = []
for stmt in json.loads(sys.argv[2]):
    rows = cur.execute(stmt[0], stmt[1]).fetchall()
con.commit()
con.close()
print(json.dumps([[None if v is None else str(v) for v in r] for r in rows]))
"""


class Db:
    """One fresh database: its connection string, an engine on it and raw SQL access."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    def t(self, schema, name):
        """The table `name` of a schema ("quarngraph", "quarnvorn") in the backend's spelling."""
        return f"{schema}_{name}" if self.kind == "sqlite" else f"{schema}.{name}"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.dsn, "k")

    def sql(self, text, *params):
        """Runs one statement ($1.. for parameters on both backends); returns its rows as tuples
        of text (None for NULL)."""
        if self.kind == "sqlite":
            stmt = text
            for i in range(len(params), 0, -1):
                stmt = stmt.replace(f"${i}", f"?{i}")
            # In another process: the engine has its own copy of SQLite, and a second copy in this
            # process would drop the engine's file locks when it closes the file.
            out = subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, self.path,
                                  json.dumps([[stmt, list(params)]])],
                                 capture_output=True, text=True, check=True).stdout
            return [tuple(r) for r in json.loads(out)]
        args = ["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-tA", "-F", "\x1f", "-R", "\x1e",
                "-P", "null=<NULL>"]
        for i, p in enumerate(params):
            args += ["-v", f"p{i + 1}={p}"]
        for i in range(len(params), 0, -1):
            text = text.replace(f"${i}", f":'p{i}'")
        out = subprocess.run(args, input=text, capture_output=True, text=True, check=True).stdout
        rows = []
        for line in out.split("\x1e"):
            line = line.strip("\n")
            if line:
                rows.append(tuple(None if v == "<NULL>" else v for v in line.split("\x1f")))
        return rows

    def ago(self, seconds):
        """SQL for the lock table's time `seconds` ago, in the column's own form."""
        if self.kind == "sqlite":
            return f"strftime('%Y-%m-%dT%H:%M:%f', 'now', '-{seconds} seconds') || '000Z'"
        return f"NOW() - INTERVAL '{seconds} seconds'"


@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_telemetry_") as (kind, dsn, path):
        yield Db(kind, dsn, path)

"""A fresh database per test on either backend with raw SQL behind the engine's back (sqlite3 in
another process for SQLite, psql for PostgreSQL), for tests that plant rows the engine could not
write or read what it stored."""
import json
import subprocess

import pytest

from fresh_database import fresh_database
from sqlite_child import run_script

_SQLITE_RUNNER = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.execute("PRAGMA foreign_keys = ON")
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

    def table(self, name):
        return f"quarnvorn_{name}" if self.kind == "sqlite" else f"quarnvorn.{name}"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.dsn, "k")

    def sql(self, text, *params):
        """Runs one statement ($1.. for parameters on both backends); returns its rows as tuples
        of text (None for NULL)."""
        return self._run(text, params)

    def stand_in_referrer(self, name, table, key, value):
        """Creates the table `name` with a column `key` referring to `table` (deferrable on
        PostgreSQL, like the real keys of the tables that refer to tasks and thoughts) and one row
        naming `value`."""
        deferrable = "" if self.kind == "sqlite" else " DEFERRABLE INITIALLY DEFERRED"
        self.sql(f"CREATE TABLE {self.table(name)} (id TEXT PRIMARY KEY, {key} TEXT"
                 f" REFERENCES {self.table(table)} ({key}){deferrable})")
        self.sql(f"INSERT INTO {self.table(name)} VALUES ('r', $1)", value)

    def sql_past_checks(self, table, constraint, text, *params):
        """Runs one statement that a CHECK constraint of `table` would refuse: a row the engine could
        not have written (SQLite ignores the checks for this statement; PostgreSQL has the constraint
        dropped first, in this test's own database)."""
        if self.kind == "sqlite":
            return self._run(text, params, ["PRAGMA ignore_check_constraints = ON"])
        self._run(f"ALTER TABLE {self.table(table)} DROP CONSTRAINT {constraint}", ())
        return self._run(text, params)

    def _run(self, text, params, sqlite_first=()):
        """Runs one statement; on SQLite the statements of `sqlite_first` (pragmas) run before it on
        the same connection."""
        if self.kind == "sqlite":
            stmt = text
            for i in range(len(params), 0, -1):
                stmt = stmt.replace(f"${i}", f"?{i}")
            statements = [[first, []] for first in sqlite_first] + [[stmt, list(params)]]
            # In another process: the engine has its own copy of SQLite, and a second copy in this
            # process would drop the engine's file locks when it closes the file (one long-lived
            # process for all such scripts: tests/sqlite_child.py).
            out = run_script(_SQLITE_RUNNER, self.path, json.dumps(statements))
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


def database_fixture(prefix):
    """A `db` fixture: a Db over a fresh database whose PostgreSQL name starts with `prefix`."""

    @pytest.fixture
    def db(backend_dsn, tmp_path):
        with fresh_database(backend_dsn, tmp_path, prefix) as (kind, dsn, path):
            yield Db(kind, dsn, path)

    return db

"""A database of its own per test on either backend, with an engine on it and raw SQL behind the
engine's back (sqlite3 in another process for SQLite, psql for PostgreSQL)."""
import json
import subprocess
import sys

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

    def table(self, name):
        return f"quarnvorn_{name}" if self.kind == "sqlite" else f"quarnvorn.{name}"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.dsn, "k")

    def sql(self, text, *params):
        """Runs one statement ($1.. for parameters on both backends); returns its rows as tuples
        of text (None for NULL)."""
        return self._run(text, params)

    def sql_past_checks(self, table, constraint, text, *params):
        """Runs one statement that a CHECK constraint of `table` would refuse: a row the engine could
        not have written (SQLite ignores the checks for this statement; PostgreSQL has the constraint
        dropped first, in this test's own database)."""
        if self.kind == "sqlite":
            return self._run(text, params, ["PRAGMA ignore_check_constraints = ON", []])
        self._run(f"ALTER TABLE {self.table(table)} DROP CONSTRAINT {constraint}", ())
        return self._run(text, params)

    def _run(self, text, params, sqlite_first=None):
        if self.kind == "sqlite":
            stmt = text
            for i in range(len(params), 0, -1):
                stmt = stmt.replace(f"${i}", f"?{i}")
            statements = ([sqlite_first] if sqlite_first else []) + [[stmt, list(params)]]
            # In another process: the engine has its own copy of SQLite, and a second copy in this
            # process would drop the engine's file locks when it closes the file.
            out = subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, self.path, json.dumps(statements)],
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

    def indexes(self, table):
        """The names of the table's indexes (SQLite's automatic ones left out)."""
        if self.kind == "sqlite":
            rows = self.sql("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = $1 "
                            "AND name NOT LIKE 'sqlite_autoindex%'", f"quarnvorn_{table}")
        else:
            rows = self.sql("SELECT indexname FROM pg_indexes WHERE schemaname = 'quarnvorn' AND tablename = $1 "
                            "AND indexname NOT LIKE '%_pkey'", table)
        return {r[0] for r in rows}

"""Fixtures of the graph store tests: a database of its own per test on either backend, an engine on
it, and raw SQL behind the engine's back (sqlite3 in another process for SQLite, psql for
PostgreSQL) for rows the engine would never write."""
import json
import subprocess

import pytest

from fresh_database import fresh_database
from sqlite_child import run_script

_SQLITE_SCRIPT = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.executescript(sys.argv[2])
con.close()
"""


class GraphDb:
    """One fresh database: its kind, an engine on it and raw SQL scripts."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    @property
    def sqlite(self):
        return self.kind == "sqlite"

    def nodes(self):
        return "quarngraph_nodes" if self.sqlite else "quarngraph.nodes"

    def edges(self):
        return "quarngraph_edges" if self.sqlite else "quarngraph.edges"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.dsn, "k")

    def script(self, sql):
        """Runs statements without results (values written inline)."""
        if self.sqlite:
            run_script(_SQLITE_SCRIPT, self.path, sql)
        else:
            subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", sql], check=True,
                           capture_output=True, text=True)

    def value(self, sql):
        """The first column of the first row as text (None for NULL or no row)."""
        if self.sqlite:
            code = ("import sqlite3, sys, json\ncon = sqlite3.connect(sys.argv[1], timeout=30)\n"
                    "r = con.execute(sys.argv[2]).fetchone()\nprint(json.dumps(None if r is None or r[0] is None "
                    "else str(r[0])))")
            out = run_script(code, self.path, sql)
            return json.loads(out)
        out = subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-tA", "-P", "null=<NULL>",
                              "-c", sql], check=True, capture_output=True, text=True).stdout.strip("\n")
        return None if out in ("", "<NULL>") else out


@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_graph_") as (kind, dsn, path):
        yield GraphDb(kind, dsn, path)

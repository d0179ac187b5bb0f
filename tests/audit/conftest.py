"""Fixtures of the Merkle log tests: a database of its own per test on either backend, seeded behind
the engine's back (sqlite3 in a subprocess for SQLite, psql for PostgreSQL)."""
import subprocess

import pytest

from fresh_database import fresh_database
from sqlite_child import run_script

_SQLITE_RUNNER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.executescript(sys.argv[2])
con.commit()
con.close()
"""


class Db:
    """One fresh database: its connection string and a raw SQL script runner."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    @property
    def sqlite(self):
        return self.kind == "sqlite"

    def table(self, name):
        if name == "audit_log":
            return "quarnvorn_audit_log" if self.sqlite else "quarnvorn.audit_log"
        return name if self.sqlite else f"quarnvorn.{name}"

    def blob(self, data: bytes):
        return f"X'{data.hex()}'" if self.sqlite else f"'\\x{data.hex()}'::bytea"

    def script(self, text):
        """Runs statements whose values are literals of the test itself; foreign keys are not enforced."""
        if self.sqlite:
            run_script(_SQLITE_RUNNER, self.path, text)
            return
        text = "SET session_replication_role = replica;\n" + text
        subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q"], input=text, text=True, check=True,
                       capture_output=True)



@pytest.fixture
def fresh_db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_merkle_") as (kind, dsn, path):
        yield Db(kind, dsn, path)


@pytest.fixture
def engine(fresh_db):
    import quarn_dizoziz as q

    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()

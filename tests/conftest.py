"""Shared pytest fixtures: the built module on sys.path and the two storage backends."""
import json
import os
import subprocess
import sys

import pytest

from fresh_database import fresh_database

# Engines create their signer's key files in the key directory: keep the tests' keys out of the
# user's real data directory.
if "QUARN_DATA_DIR" not in os.environ:
    import tempfile

    os.environ["QUARN_DATA_DIR"] = tempfile.mkdtemp(prefix="quarn-test-keys-")

BUILD_PYTHON = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD_PYTHON and BUILD_PYTHON not in sys.path:
    sys.path.insert(0, BUILD_PYTHON)


def postgres_dsn():
    return os.environ.get("QUARN_TEST_PG_DSN")


@pytest.fixture(params=["sqlite", "postgres"])
def backend_dsn(request, tmp_path):
    """Each storage behaviour runs on both backends; CI never skips PostgreSQL."""
    if request.param == "sqlite":
        return f"sqlite://{tmp_path}/engine.db"
    dsn = postgres_dsn()
    if not dsn:
        if os.environ.get("CI") == "true":
            pytest.fail("QUARN_TEST_PG_DSN is not set: PostgreSQL is required in CI")
        pytest.skip("no PostgreSQL (set QUARN_TEST_PG_DSN)")
    return dsn


@pytest.fixture(autouse=True)
def _fresh_singleton():
    """Every test starts and ends with an empty engine slot."""
    import quarn_dizoziz

    quarn_dizoziz.reset_engine()
    yield
    quarn_dizoziz.reset_engine()


_SQLITE_RUNNER = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
rows = con.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()
con.commit()
con.close()
print(json.dumps([[None if v is None else str(v) for v in r] for r in rows]))
"""


class Db:
    """One fresh database: its connection string and raw SQL access."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    def table(self, name):
        return name if self.kind == "sqlite" else f"quarnvorn.{name}"

    def sql(self, text, *params):
        """Runs one statement; returns its rows as tuples of text (None for NULL)."""
        if self.kind == "sqlite":
            # In another process: the engine has its own copy of SQLite, and a second copy in this
            # process would drop the engine's file locks when it closes the file.
            out = subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, self.path, text, json.dumps(list(params))],
                                 capture_output=True, text=True, check=True).stdout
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
            if not line:
                continue
            rows.append(tuple(None if v == "<NULL>" else v for v in line.split("\x1f")))
        return rows



@pytest.fixture
def fresh_db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_ident_") as (kind, dsn, path):
        yield Db(kind, dsn, path)

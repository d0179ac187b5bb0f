"""Shared pytest fixtures: the built module on sys.path and the two storage backends."""
import json
import logging
import os
import subprocess
import sys
import uuid
from urllib.parse import urlsplit, urlunsplit

import pytest

from fresh_database import close_admin_sessions, fresh_database, pg_admin
from sqlite_child import run_script

BUILD_PYTHON = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD_PYTHON and BUILD_PYTHON not in sys.path:
    sys.path.insert(0, BUILD_PYTHON)

# Under pytest-xdist (-n N) every worker is a process of its own named gw0, gw1, ...; a plain run
# has no such name. What a test shares with the other tests of its process (the PostgreSQL
# database, the key directory) is made once per worker, so no two workers ever share it.
WORKER = os.environ.get("PYTEST_XDIST_WORKER")


def pytest_configure(config):
    # Engines create their signer's key files in the key directory: keep the tests' keys out of the
    # user's real data directory. The xdist controller runs no test and makes none: its workers
    # inherit its environment, and one directory for all of them would mix their fixed key names.
    if "QUARN_DATA_DIR" in os.environ or is_xdist_controller(config):
        return
    import tempfile

    os.environ["QUARN_DATA_DIR"] = tempfile.mkdtemp(prefix=f"quarn-test-keys-{WORKER or 'main'}-")


def is_xdist_controller(config):
    return not WORKER and bool(getattr(config.option, "numprocesses", None))


def postgres_dsn():
    """The PostgreSQL database the tests of this process share (QUARN_TEST_PG_DSN's own database in
    a plain run, a database of its own per xdist worker), or None without PostgreSQL."""
    return _worker_database.dsn


class _WorkerDatabase:
    """`quarn_test_<worker>_<random>`: made on the first use in the worker, dropped when it ends.
    The random part keeps two runs on one cluster apart."""

    def __init__(self):
        self.made = None

    @property
    def dsn(self):
        base = os.environ.get("QUARN_TEST_PG_DSN")
        if not base or not WORKER:
            return base
        if self.made is None:
            name = f"quarn_test_{WORKER}_{uuid.uuid4().hex[:8]}"
            pg_admin(base, f'CREATE DATABASE "{name}"')
            self.made = (base, name, urlunsplit(urlsplit(base)._replace(path="/" + name)))
        return self.made[2]

    def drop(self):
        if self.made is not None:
            import quarn_dizoziz

            quarn_dizoziz.reset_engine()
            base, name, _ = self.made
            pg_admin(base, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            self.made = None


_worker_database = _WorkerDatabase()


def pytest_sessionfinish(session):
    _worker_database.drop()
    close_admin_sessions()


@pytest.fixture(params=["sqlite", "postgres"])
def backend_dsn(request, tmp_path):
    """Each storage behaviour runs on both backends; CI never skips PostgreSQL."""
    if request.param == "sqlite":
        yield f"sqlite://{tmp_path}/engine.db"
        # pytest keeps every test's folder of the last runs: the database (about 2 MB once
        # migrated) would make a full run leave gigabytes behind. An engine still open keeps its
        # unlinked file until it closes.
        for leftover in tmp_path.glob("engine.db*"):
            leftover.unlink(missing_ok=True)
        return
    dsn = postgres_dsn()
    if not dsn:
        if os.environ.get("CI") == "true":
            pytest.fail("QUARN_TEST_PG_DSN is not set: PostgreSQL is required in CI")
        pytest.skip("no PostgreSQL (set QUARN_TEST_PG_DSN)")
    yield dsn


@pytest.fixture(autouse=True)
def _fresh_singleton():
    """Every test starts and ends with an empty engine slot."""
    import quarn_dizoziz

    quarn_dizoziz.reset_engine()
    yield
    quarn_dizoziz.reset_engine()


class _CollectRecords(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        # The event's own message, as the engine wrote it: getMessage() without the fields that
        # follow it (their values are in `record.fields`).
        fields = getattr(record, "fields", None) or {}
        shown = " ".join(f"{k}=%s" for k in fields)
        template = record.msg[: -len(shown) - 1] if shown and record.msg.endswith(" " + shown) else record.msg
        record.event_message = template.replace("%%", "%")
        self.records.append(record)


@pytest.fixture
def engine_log_records():
    """The records of the engine's `quarn_dizoziz` loggers during the test, at every level; each
    carries `event_message`, its message without the fields."""
    handler = _CollectRecords()
    logger = logging.getLogger("quarn_dizoziz")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.records
    logger.removeHandler(handler)
    logger.setLevel(level)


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
            # In another process, as a second program would touch the file: the engine's own copy of
            # SQLite takes open-file-description locks, so Python's sqlite3 in this process could no
            # longer drop them, but closing its descriptor would still drop its own classic locks
            # (one long-lived process for all such scripts: tests/sqlite_child.py).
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
            if not line:
                continue
            rows.append(tuple(None if v == "<NULL>" else v for v in line.split("\x1f")))
        return rows



@pytest.fixture
def fresh_db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_ident_") as (kind, dsn, path):
        yield Db(kind, dsn, path)

"""Fixtures of the outbound-queue tests: a database of its own per test on either backend (a claim
takes any due row, so tests must not see each other's rows) with three registered peer keys."""
import subprocess
import uuid
from urllib.parse import urlsplit, urlunsplit

import pytest

from outbound_support import DEST, OTHER, SENDER, Db, Queue, peer_record


def _pg_admin(dsn, statement):
    subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", statement], check=True,
                   capture_output=True)


@pytest.fixture
def fresh_db(backend_dsn, tmp_path):
    if backend_dsn.startswith("sqlite"):
        yield Db("sqlite", backend_dsn, str(tmp_path / "engine.db"))
        return
    name = "quarn_outbound_" + uuid.uuid4().hex[:12]
    _pg_admin(backend_dsn, f'CREATE DATABASE "{name}"')
    parts = urlsplit(backend_dsn)
    yield Db("postgres", urlunsplit(parts._replace(path="/" + name)))
    import quarn_dizoziz

    quarn_dizoziz.reset_engine()
    _pg_admin(backend_dsn, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def engine(fresh_db):
    import quarn_dizoziz as q

    e = q.Engine(fresh_db.dsn, "k")
    for key_id in (SENDER, DEST, OTHER):
        e.put_public_key(peer_record(key_id))
    yield e
    e.close()


@pytest.fixture
def queue(engine, fresh_db):
    return Queue(engine, fresh_db)

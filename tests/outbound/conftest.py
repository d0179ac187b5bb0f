"""Fixtures of the outbound-queue tests: the shared database of its own per test on either backend
(a claim takes any due row, so tests must not see each other's rows) with three registered peer
keys, and a script runner over it."""
import pytest

from outbound_support import DEST, OTHER, SENDER, Db, Queue, peer_record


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
    return Queue(engine, Db(fresh_db.kind, fresh_db.dsn, fresh_db.path))

"""Fixtures of the consensus-substrate tests: a fresh database per test on either backend, and a
signer with a key of its own."""
import pytest

from fresh_database import fresh_database
from node_support import NodeDb, Signer

@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_node_") as (kind, dsn, path):
        yield NodeDb(kind, dsn, path)

@pytest.fixture
def signer():
    return Signer()

"""Fixtures of the consensus-substrate tests: a fresh database per test on either backend, and a
signer with a key of its own."""
import pytest

from node_support import NodeDb, Signer


@pytest.fixture
def db(fresh_db):
    return NodeDb(fresh_db)


@pytest.fixture
def signer():
    return Signer()

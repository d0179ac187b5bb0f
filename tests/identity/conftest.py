"""Fixtures of the identity tests: local seeds and the key directory (the per-test database,
`fresh_db`, is the shared one of tests/conftest.py)."""
import os

import pytest


@pytest.fixture
def seeds(tmp_path):
    """Paths of an Ed25519 seed and an ML-DSA-65 seed."""
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    pq = tmp_path / "pq.seed"
    pq.write_bytes(bytes(range(100, 132)))
    return str(ed), str(pq)


@pytest.fixture
def key_dir():
    return os.environ["QUARN_DATA_DIR"]

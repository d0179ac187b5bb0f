"""Fixtures: a database of its own per test on either backend (tests/store_db.py)."""
import pytest

from fresh_database import fresh_database
from store_db import Db


@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_tickets_") as (kind, dsn, path):
        yield Db(kind, dsn, path)

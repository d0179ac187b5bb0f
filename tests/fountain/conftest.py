"""The producer fixture: an engine with a local hybrid identity on a database of its own (both backends)."""
import uuid

import pytest
import quarn_dizoziz as q
from fountain_support import Producer


@pytest.fixture
def producer(fresh_db, tmp_path):
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    e = q.Engine(fresh_db.dsn, "fountain-" + uuid.uuid4().hex[:8], local_key_id="lk", local_key_path=str(tmp_path / "ed"),
                 local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
    yield Producer(e, fresh_db)
    e.close()

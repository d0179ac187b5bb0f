"""Fixtures of the derived-record tests: a fresh database per test on either backend, an engine on it
whose local identity is a registered federation key that signs the records, and raw SQL beside it."""
import json
import os
import sys
import uuid

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer  # noqa: E402


class Producer:
    """Builds detection events hybrid-signed by the engine's registered local key."""

    def __init__(self, signer):
        self.signer = signer
        self.engine = signer.engine
        self.key_id = signer.key_id

    def sign(self, message):
        ed = self.engine.local_sign(message)
        return list(ed), list(self.engine.local_pqc_sign(message + ed))

    def event(self, canonical=None, **fields):
        canonical = os.urandom(48) if canonical is None else canonical
        ed, pq = self.sign(canonical)
        e = {
            "detection_id": str(uuid.uuid4()), "trace_id": "trace-1", "body_sha256": list(range(32)),
            "detector": "drift", "severity": "warning", "cohort_cell": {"region": "eu"},
            "conformity_variant": "numeric", "conformity_payload": {"score": 0.5}, "vorn_core_version": "1.2.0",
            "rizuror_calibration_version": 7, "canonical_bytes": list(canonical), "ed25519_sig": ed,
            "ml_dsa_65_sig": pq, "signing_key_id": self.key_id, "ts": "2026-03-01T12:00:00Z",
        }
        e.update(fields)
        return e

    def put(self, event):
        return self.engine.put_detection_event(event if isinstance(event, str) else json.dumps(event))

    def list(self, filter_json=None):
        return json.loads(self.engine.get_detection_events(filter_json))


@pytest.fixture
def producer(fresh_db, tmp_path):
    return Producer(Signer(fresh_db.dsn, tmp_path))


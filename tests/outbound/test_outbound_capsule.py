"""The outbound-queue capsule: a 16-byte backend dispatch that a sibling module built from the same
sources uses to run the queue's operations on the engine's own backend, also after close."""
import gc
import os

import _quarn_capsule_probe as layout
import _quarn_outbound_probe as sibling
import quarn_dizoziz as q

from outbound_support import DEST, SENDER


def opens(fd, path):
    try:
        return os.readlink(f"/proc/self/fd/{fd}").startswith(path)
    except OSError:
        return False


def test_a_sibling_enqueues_and_claims_through_the_capsule(engine, fresh_db):
    capsule = engine.outbound_queue_capsule()
    assert repr(capsule).split('"')[1] == "quarn_dizoziz::outbound_queue"
    assert layout.backend_dispatch(capsule) == (1 if fresh_db.kind == "sqlite" else 0, True)
    first = sibling.enqueue(capsule, SENDER, DEST, b"through the capsule")
    assert engine.outbound_status(first)["envelope_bytes"] == b"through the capsule"
    # The backend outlives close while the capsule lives.
    engine.close()
    q.reset_engine()
    second = sibling.enqueue(capsule, SENDER, DEST, b"after close")
    assert sorted(sibling.claim(capsule, 10)) == sorted([first, second])
    assert sibling.claim(capsule, 10) == []
    del capsule
    gc.collect()
    # With its last holder gone the closed engine's backend lets go of the database.
    if fresh_db.kind == "sqlite":
        assert [fd for fd in os.listdir("/proc/self/fd") if opens(fd, fresh_db.path)] == []

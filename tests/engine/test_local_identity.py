"""Loading the local Ed25519 and ML-DSA-65 identities at construction."""
import os

import pytest
import quarn_dizoziz as q


@pytest.fixture
def seeds(tmp_path):
    def make(name, size, byte=7):
        path = tmp_path / name
        path.write_bytes(bytes([byte]) * size)
        return str(path)
    return make


def test_both_identities_load(seeds):
    e = q.Engine("sqlite::memory:", "k", local_key_id="lk", local_key_path=seeds("ed", 32),
                 local_pqc_key_id="lpk", local_pqc_key_path=seeds("pq", 32, 9))
    assert not e.is_closed


def test_no_local_identity_is_fine():
    assert not q.Engine("sqlite::memory:", "k").is_closed


REFUSALS = [
    # (kwargs builder, exception, exact message builder)
    (lambda s: {"local_pqc_key_id": "p", "local_pqc_key_path": s("pq", 32)}, ValueError,
     lambda s: "local_pqc_key_* requires local_key_id + local_key_path"),
    (lambda s: {"local_key_id": "lk"}, ValueError,
     lambda s: "local_key_id and local_key_path must both be provided or both omitted"),
    (lambda s: {"local_key_path": s("ed", 32)}, ValueError,
     lambda s: "local_key_id and local_key_path must both be provided or both omitted"),
    (lambda s: {"local_key_id": "lk", "local_key_path": s("ed", 32), "local_pqc_key_id": "p"}, ValueError,
     lambda s: "pqc_key_id and pqc_key_path must both be provided or both omitted"),
    (lambda s: {"local_key_id": "lk", "local_key_path": s("ed", 33)}, ValueError,
     lambda s: f"seed wrong length: got 33 bytes from {s('ed', 33)}, expected 32"),
    (lambda s: {"local_key_id": "lk", "local_key_path": "/nonexistent/quarn/seed"}, RuntimeError,
     lambda s: "seed read (/nonexistent/quarn/seed): No such file or directory"),
]


@pytest.mark.parametrize("kwargs,exc,message", REFUSALS)
def test_refusals_leave_no_engine(seeds, kwargs, exc, message):
    with pytest.raises(exc) as info:
        q.Engine("sqlite::memory:", "k", **kwargs(seeds))
    assert str(info.value) == message(seeds)
    assert not q.Engine("sqlite::memory:", "other").is_closed


def test_short_pqc_seed_names_the_key_store_text(seeds):
    ed, pq = seeds("ed", 32), seeds("pq", 31)
    with pytest.raises(RuntimeError) as info:
        q.Engine("sqlite::memory:", "k", local_key_id="lk", local_key_path=ed,
                 local_pqc_key_id="p", local_pqc_key_path=pq)
    assert str(info.value).startswith(f"ML-DSA-65 local seed load ({pq}): ")
    assert "ML-DSA-65 seed must be 32 bytes, got 31" in str(info.value)


def test_a_missing_ed25519_seed_wins_over_the_pqc_pair(seeds):
    with pytest.raises(RuntimeError, match=r"^seed read \(/nonexistent/x\): "):
        q.Engine("sqlite::memory:", "k", local_key_id="lk", local_key_path="/nonexistent/x",
                 local_pqc_key_id="p", local_pqc_key_path=seeds("pq", 32))

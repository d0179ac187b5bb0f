"""Engines open their backend at construction; a failed open leaves nothing behind."""
import re

import pytest
import quarn_dizoziz as q


def test_engine_opens_on_both_backends(backend_dsn):
    e = q.Engine(backend_dsn, "k")
    assert not e.is_closed
    e.close()
    # Reopening the same database works (migrations already applied are not applied again).
    again = q.Engine(backend_dsn, "k")
    assert not again.is_closed


def _with_password(dsn, password):
    return re.sub(r"(postgres(?:ql)?://[^:/@]+):[^@]*@", rf"\1:{password}@", dsn)


def test_wrong_password_is_refused_without_echoing_it(backend_dsn):
    if not backend_dsn.startswith("postgres"):
        pytest.skip("PostgreSQL only")
    bad = _with_password(backend_dsn, "not-the-password-42")
    with pytest.raises(RuntimeError) as info:
        q.Engine(bad, "k")
    assert "not-the-password-42" not in str(info.value)
    # The slot stayed empty: a correct construction succeeds.
    assert not q.Engine(backend_dsn, "k").is_closed


@pytest.mark.parametrize("dsn", ["sqlite:///nonexistent-dir-quarn/x/y.db", "postgres://127.0.0.1:1/nodb"])
def test_unreachable_databases_raise_runtime_error(dsn):
    with pytest.raises(RuntimeError):
        q.Engine(dsn, "k")
    assert not q.Engine("sqlite::memory:", "k").is_closed


@pytest.mark.parametrize("dsn", ["sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"])
def test_in_memory_forms(dsn):
    assert not q.Engine(dsn, "k").is_closed

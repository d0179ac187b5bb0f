"""Shared pytest fixtures: the built module on sys.path and the two storage backends."""
import os
import sys

import pytest

# Engines create their signer's key files in the key directory: keep the tests' keys out of the
# user's real data directory.
if "QUARN_DATA_DIR" not in os.environ:
    import tempfile

    os.environ["QUARN_DATA_DIR"] = tempfile.mkdtemp(prefix="quarn-test-keys-")

BUILD_PYTHON = os.environ.get("QUARN_BUILD_PYTHON_DIR")
if BUILD_PYTHON and BUILD_PYTHON not in sys.path:
    sys.path.insert(0, BUILD_PYTHON)


def postgres_dsn():
    return os.environ.get("QUARN_TEST_PG_DSN")


@pytest.fixture(params=["sqlite", "postgres"])
def backend_dsn(request, tmp_path):
    """Each storage behaviour runs on both backends; CI never skips PostgreSQL."""
    if request.param == "sqlite":
        return f"sqlite://{tmp_path}/engine.db"
    dsn = postgres_dsn()
    if not dsn:
        if os.environ.get("CI") == "true":
            pytest.fail("QUARN_TEST_PG_DSN is not set: PostgreSQL is required in CI")
        pytest.skip("no PostgreSQL (set QUARN_TEST_PG_DSN)")
    return dsn


@pytest.fixture(autouse=True)
def _fresh_singleton():
    """Every test starts and ends with an empty engine slot."""
    import quarn_dizoziz

    quarn_dizoziz.reset_engine()
    yield
    quarn_dizoziz.reset_engine()

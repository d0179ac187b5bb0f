"""A database of its own for one test, on either backend."""
import contextlib
import subprocess
import uuid
from urllib.parse import urlsplit, urlunsplit


def pg_admin(dsn, statement):
    subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", statement], check=True,
                   capture_output=True)


@contextlib.contextmanager
def fresh_database(backend_dsn, tmp_path, prefix):
    """Yields (kind, dsn, path): a file in the test's own folder on SQLite; on PostgreSQL a new
    database named `prefix` + a random suffix, dropped when the test ends (after the engine slot is
    emptied, so no pooled client holds it)."""
    if backend_dsn.startswith("sqlite"):
        yield "sqlite", backend_dsn, str(tmp_path / "engine.db")
        return
    name = prefix + uuid.uuid4().hex[:12]
    pg_admin(backend_dsn, f'CREATE DATABASE "{name}"')
    try:
        yield "postgres", urlunsplit(urlsplit(backend_dsn)._replace(path="/" + name)), None
    finally:
        import quarn_dizoziz

        quarn_dizoziz.reset_engine()
        pg_admin(backend_dsn, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

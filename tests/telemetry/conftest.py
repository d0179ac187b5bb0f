"""Fixtures of the telemetry and time-series tests: a database of its own per test on either
backend, an engine on it, and raw SQL behind the engine's back (sqlite3 in another process for
SQLite, psql for PostgreSQL)."""
import pytest

from fresh_database import fresh_database
from raw_sql import Db as _RawDb


class Db(_RawDb):
    """One fresh database: its connection string, an engine on it and raw SQL access."""

    def t(self, schema, name):
        """The table `name` of a schema ("quarngraph", "quarnvorn") in the backend's spelling."""
        return f"{schema}_{name}" if self.kind == "sqlite" else f"{schema}.{name}"

    def ago(self, seconds, form="engine"):
        """SQL for the time `seconds` ago: on SQLite in the engine's "...T...Z" form, or with form
        "default" in SQLite's own "YYYY-MM-DD HH:MM:SS.SSS" (what the lock and edge columns'
        defaults write for another writer)."""
        if self.kind == "sqlite":
            if form == "default":
                return f"strftime('%Y-%m-%d %H:%M:%f', 'now', '-{seconds} seconds')"
            return f"strftime('%Y-%m-%dT%H:%M:%f', 'now', '-{seconds} seconds') || '000Z'"
        return f"NOW() - INTERVAL '{seconds} seconds'"


@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_telemetry_") as (kind, dsn, path):
        yield Db(kind, dsn, path)

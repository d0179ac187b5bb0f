"""Fixtures of the task and thought tests: a database of its own per test on either backend, with
raw SQL behind the engine's back (sqlite3 in another process for SQLite, psql for PostgreSQL)."""
from raw_sql import database_fixture

db = database_fixture("quarn_tasks_")

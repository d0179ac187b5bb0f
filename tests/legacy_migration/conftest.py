"""Fixtures of the legacy graph import tests: a database of its own per test on either backend, with
raw SQL beside the engine to plant the legacy tables."""
from raw_sql import database_fixture

db = database_fixture("quarn_legacy_")

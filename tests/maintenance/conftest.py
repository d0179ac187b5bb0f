"""Fixtures of the maintenance tests: a database of its own per test on either backend, with raw SQL
beside the engine."""
from raw_sql import database_fixture

db = database_fixture("quarn_maintenance_")

"""Fixtures of the service_token_revocation tests: a database of its own per test on either backend, with raw SQL
beside the engine."""
from raw_sql import database_fixture

db = database_fixture("quarn_service_token_revocation_")

"""The fixtures of the write-once record stores' tests."""
from record_store_db import db  # noqa: F401

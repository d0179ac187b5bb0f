"""A database of its own per test on either backend, with an engine on it and raw SQL behind the
engine's back (the raw SQL helper of raw_sql.py), and the names of a table's indexes."""
from raw_sql import Db as _RawDb


class Db(_RawDb):
    """One fresh database: its connection string, an engine on it and raw SQL access."""

    def indexes(self, table):
        """The names of the table's indexes (SQLite's automatic ones left out)."""
        if self.kind == "sqlite":
            rows = self.sql("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = $1 "
                            "AND name NOT LIKE 'sqlite_autoindex%'", f"quarnvorn_{table}")
        else:
            rows = self.sql("SELECT indexname FROM pg_indexes WHERE schemaname = 'quarnvorn' AND tablename = $1 "
                            "AND indexname NOT LIKE '%_pkey'", table)
        return {r[0] for r in rows}

"""The quickstart on PostgreSQL: the same steps as quickstart.py, on the database named by the
connection string in QUARN_PG_DSN (for example postgres://user:password@127.0.0.1:5432/dbname).

    QUARN_PG_DSN=postgres://... PYTHONPATH=build/python /usr/bin/python3 examples/quickstart_postgres.py

from the source tree after a build. With the module installed by pip, run it with the Python that pip
installed it for, without PYTHONPATH: after the README's install into .venv,

    QUARN_PG_DSN=postgres://... .venv/bin/python examples/quickstart_postgres.py

The engine creates its schema on first use. Every run uses fresh keys, traces and a tenant of its own,
so the script can run again on the same database."""
import os
import sys

from quickstart import run

if __name__ == "__main__":
    dsn = os.environ.get("QUARN_PG_DSN")
    if not dsn:
        print("QUARN_PG_DSN is not set: give it the connection string of a PostgreSQL database, e.g.\n"
              "  QUARN_PG_DSN=postgres://user:password@127.0.0.1:5432/dbname "
              f"{sys.executable} examples/quickstart_postgres.py", file=sys.stderr)
        sys.exit(2)
    run(dsn, "PostgreSQL")

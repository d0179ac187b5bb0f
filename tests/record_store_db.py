"""A database of its own per test, on either backend, for the write-once record stores' tests: an
engine on it, the parent rows the records refer to, and raw SQL behind the engine's back (the raw
SQL helper of raw_sql.py)."""
import json
import subprocess
import sys

import pytest

from fresh_database import fresh_database
from raw_sql import Db as _RawDb

T0 = "2026-01-02T03:04:05Z"


class Db(_RawDb):
    def __init__(self, kind, dsn, path):
        super().__init__(kind, dsn, path)
        self._engine = None

    @property
    def engine(self):
        """One engine on the database for the whole test."""
        if self._engine is None:
            self._engine = super().engine()
        return self._engine

    def task_and_thought(self, task_id="t1", thought_id="th1"):
        e = self.engine
        e.task_upsert(json.dumps({"task_id": task_id, "channel_id": "c", "description": "d", "status": "pending",
                                  "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
        e.thought_upsert(json.dumps({"thought_id": thought_id, "source_task_id": task_id, "status": "pending",
                                     "created_at": T0, "updated_at": T0, "content": "c",
                                     "agent_occurrence_id": "occ"}))

    def past_checks(self, table, constraint, text):
        """Runs one statement that a CHECK constraint of `table` would refuse, writing a row the
        engine could not have written (SQLite skips its checks and foreign keys for it; PostgreSQL
        has the constraint dropped first, in this test's own database)."""
        if self.kind == "sqlite":
            return self.sql(text, sqlite_pragmas=["PRAGMA ignore_check_constraints = ON", "PRAGMA foreign_keys = OFF"])
        self.sql(f"ALTER TABLE {self.table(table)} DROP CONSTRAINT {constraint}")
        return self.sql(text)

    def graph_node(self, node_id="n1", scope="IDENTITY"):
        self.engine.quarngraph_upsert_node(json.dumps({
            "node_id": node_id, "scope": scope, "node_type": "t", "attributes": {}, "version": 1,
            "updated_by": "u", "updated_at": T0, "created_at": T0}), 0)

    def sql(self, text, *params, sqlite_pragmas=()):
        """One statement ($1.. for parameters on both backends); its rows as tuples of text. On
        SQLite the pragmas run first on the same connection."""
        return self._run(text, params, sqlite_pragmas)


@pytest.fixture
def db(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_records_") as (kind, dsn, path):
        yield Db(kind, dsn, path)


_RACER = r"""
import json, sys
import quarn_dizoziz as q
e = q.Engine(sys.argv[1], "k")
print(getattr(e, sys.argv[2])(sys.argv[3]))
"""


def race(db, method, texts):
    """Calls Engine.<method> with each text at once, from a thread each; on PostgreSQL the last two
    texts are sent from processes of their own. Answers the parsed answers in the order of `texts`."""
    import os
    import threading

    answers = [None] * len(texts)
    procs = []
    threads_for = len(texts) if db.kind == "sqlite" else len(texts) - 2
    if db.kind != "sqlite":
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        procs = [subprocess.Popen([sys.executable, "-c", _RACER, db.dsn, method, t], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env) for t in texts[threads_for:]]
    start = threading.Barrier(threads_for)
    call = getattr(db.engine, method)

    def run(i):
        start.wait()
        answers[i] = json.loads(call(texts[i]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(threads_for)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, p in enumerate(procs):
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        answers[threads_for + i] = json.loads(out)
    return answers

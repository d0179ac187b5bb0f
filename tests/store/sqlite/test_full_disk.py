"""Every write that returns rows, on a SQLite file that cannot grow: the write fails with its commit
and answers nothing it did not store. Outside a transaction SQLite commits such a statement only when
it ends, after its first row was read (full_disk_worker.py explains the limit)."""
import json
import os
import subprocess
import sys

import pytest
import quarn_dizoziz as q

from full_disk_worker import CASES
from sqlite_child import run_script

WORKER = os.path.join(os.path.dirname(__file__), "full_disk_worker.py")

# A consolidation lock of the window that its holder left two hours ago.
STALE_LOCK = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("INSERT INTO quarngraph_consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
            "VALUES ('2024-05-01T06:00:00.000000Z', '2024-05-01T12:00:00.000000Z', 't1', 'crashed', "
            "strftime('%Y-%m-%dT%H:%M:%f', 'now', '-7200 seconds') || '000Z')")
con.commit()
con.close()
"""


def consolidated(broke):
    return {"metrics_consolidated": 1, "summaries_written": 1, "edges_created": 0, "raw_metrics_deleted": 1,
            "ran": True, "broke_stale_lock": broke}


def refused(step):
    return {"raised": "Transient", "text": f"backend: {step}: disk I/O error"}


# case: (what the write under the limit answers, what the reads after it answer)
EXPECTED = {
    # The counter hands out no value twice: the one it could not store is handed out again.
    "next_sequence of a new stream": (refused("next_sequence"), [0, 1]),
    "next_sequence of a stored stream": (refused("next_sequence"), [1, 2]),
    # The consolidation does not run without its lock; the next one takes it.
    "the consolidation lock's insert": (refused("consolidate_period lock insert"), consolidated(False)),
    "the consolidation lock's stale break": (refused("consolidate_period stale-break"), consolidated(True)),
    "a maintenance lock": (refused("try_acquire_lock commit"), [None, "w1"]),
    "the secrets filter catalogue": (refused("update_filter_config"), [0, 1]),
    "a task": (refused("upsert_task commit"), None),
    "a graph node": (refused("upsert_node"), None),
}


def test_the_table_names_every_case():
    assert sorted(EXPECTED) == sorted(CASES)


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_write_that_returns_rows_fails_with_its_commit(tmp_path, case):
    db = tmp_path / "full.db"
    # Made (and its log emptied) by another engine first, so that the worker's finds no log to
    # checkpoint.
    q.Engine(f"sqlite://{db}", "k").close()
    if case == "the consolidation lock's stale break":
        run_script(STALE_LOCK, str(db))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, WORKER, str(db), case], env=env, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    answer, after = EXPECTED[case]
    assert json.loads(child.stdout.splitlines()[-1]) == {**answer, "after": after}

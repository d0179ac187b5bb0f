"""A process that leaves without closing its engine exits cleanly while background work runs.

Construction starts background tasks (the audit self-check; on PostgreSQL with a local post-quantum
key also the start-up signature sweep). They must be stopped and joined at interpreter exit, before
exit() tears down the libraries they use.
"""
import os
import subprocess
import sys

CHILD = r"""
import sys
import quarn_dizoziz as q
dsn, ed, pq = sys.argv[1:4]
e = q.Engine(dsn, "k", local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pq", local_pqc_key_path=pq)
"""


def test_leaving_without_close_exits_cleanly(backend_dsn, tmp_path):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    pq = tmp_path / "pq.seed"
    pq.write_bytes(bytes(range(100, 132)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for _ in range(6):
        child = subprocess.run([sys.executable, "-c", CHILD, backend_dsn, str(ed), str(pq)], env=env,
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr

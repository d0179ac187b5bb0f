"""A forked child that tears its inherited engine down leaves the parent's resources alone."""
import gc
import os
import subprocess

import pytest
import quarn_dizoziz as q


def _pg_sessions(dsn):
    """Sessions of the test database as the server sees them (via psql, outside this process)."""
    out = subprocess.run(
        ["psql", dsn, "-Atc",
         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
         "AND backend_type = 'client backend'"],
        capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def _child_drops_engine(engine):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            try:
                engine.engine_handle()
                code = 2  # the guard must refuse in the child
            except q.EngineUsedAcrossFork:
                pass
            del engine
            q.reset_engine()
            gc.collect()
        except BaseException:  # noqa: BLE001
            code = 3
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_child_teardown_keeps_the_parents_engine(backend_dsn):
    engine = q.Engine(backend_dsn, "k", cache_mode="proxy", cache_ttl_seconds=0)
    before = _pg_sessions(backend_dsn) if backend_dsn.startswith("postgres") else None
    assert before is None or before > 0  # the pool holds a session the child could have closed
    assert _child_drops_engine(engine) == 0
    # The parent's engine is still open and usable.
    assert not engine.is_closed
    assert engine.engine_handle() is not None
    assert len(engine.sign(b"still mine")) == 64
    if before is not None:
        # The child sent no terminate on the inherited sockets: the parent's sessions survive.
        assert _pg_sessions(backend_dsn) == before

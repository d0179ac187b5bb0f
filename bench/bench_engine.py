"""Engine construction time per backend: a fresh database and one already migrated."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.environ.get("QUARN_BUILD_PYTHON_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import quarn_dizoziz as q  # noqa: E402

print(f"bench_engine: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)


def timed(dsn, repeat):
    best = float("inf")
    for _ in range(repeat):
        q.reset_engine()
        t0 = time.perf_counter()
        q.Engine(dsn, "bench")
        best = min(best, time.perf_counter() - t0)
    q.reset_engine()
    return best * 1e3


with tempfile.TemporaryDirectory() as d:
    fresh = [timed(f"sqlite://{d}/fresh{i}.db", 1) for i in range(5)]
    print(f"sqlite file, fresh database   : {min(fresh):8.2f} ms")
    print(f"sqlite file, already migrated : {timed(f'sqlite://{d}/fresh0.db', 20):8.2f} ms")
print(f"sqlite in memory              : {timed('sqlite::memory:', 20):8.2f} ms")
pg = os.environ.get("QUARN_TEST_PG_DSN")
if pg:
    print(f"postgres, already migrated    : {timed(pg, 10):8.2f} ms")
else:
    print("postgres: skipped (set QUARN_TEST_PG_DSN)")

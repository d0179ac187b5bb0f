"""Per-call overhead of the binding frame against a bare C-API method, in the same run."""
import os
import sys
import timeit

sys.path.insert(0, os.environ.get("QUARN_BUILD_PYTHON_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import _quarn_frame_probe as probe_mod  # noqa: E402
import quarn_dizoziz as q  # noqa: E402

print(f"bench_frame: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)

p = probe_mod.Probe()
g = {"p": p}
n = 2_000_000


def best(stmt):
    return min(timeit.repeat(stmt, number=n, repeat=5, globals=g)) / n * 1e9


t_loop = best("pass")
t_bare = best("p.bare_noop1(1)") - t_loop
t_local = best("p.local_noop1(1)") - t_loop
t_storage = best("p.noop1(1)") - t_loop
print(f"bare C-API fastcall method, 1 int arg        : {t_bare:6.1f} ns/call")
print(f"frame, trivial method (lock held)            : {t_local:6.1f} ns/call  {t_local / t_bare:.2f}x")
print(f"frame, storage-style method (lock released)  : {t_storage:6.1f} ns/call  {t_storage / t_bare:.2f}x")

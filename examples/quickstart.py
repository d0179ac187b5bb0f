"""Quickstart: open an in-memory engine, use it, close it."""
import quarn_dizoziz as q

print("quarn_dizoziz", q.__version__, "- trace schema versions:", ", ".join(q.SUPPORTED_SCHEMA_VERSIONS))

engine = q.Engine("sqlite::memory:", "quickstart-signer")
again = q.Engine("sqlite::memory:", "quickstart-signer")  # same configuration: a handle to the same engine
print("engine open:", not engine.is_closed)

try:
    q.Engine("sqlite::memory:", "another-signer")
except q.EngineConfigMismatch:
    print("a differently configured engine is refused while this one is open")

engine.close()
print("closed through one handle, seen by the other:", again.is_closed)
try:
    again.engine_handle()
except q.EngineClosed as e:
    print("guarded call after close:", e)

"""Engine.local_sign calls per second from Python, beside raw Ed25519 signing with the
`cryptography` package (OpenSSL) in the same run, for several message sizes."""
import os
import sys
import tempfile
import timeit

sys.path.insert(0, os.environ.get("QUARN_BUILD_PYTHON_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import quarn_dizoziz as q  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

print(f"bench_local_sign: CMAKE_BUILD_TYPE={getattr(q, '__build_type__', 'unknown')}", flush=True)

SEED = bytes(range(32))
if "QUARN_DATA_DIR" not in os.environ:
    os.environ["QUARN_DATA_DIR"] = tempfile.mkdtemp(prefix="quarn-bench-keys-")

with tempfile.TemporaryDirectory() as d:
    seed_path = os.path.join(d, "ed.seed")
    with open(seed_path, "wb") as f:
        f.write(SEED)
    q.reset_engine()
    e = q.Engine("sqlite::memory:", "bench", local_key_id="bench-node", local_key_path=seed_path)
    raw = Ed25519PrivateKey.from_private_bytes(SEED)

    for size in (32, 256, 4096):
        msg = os.urandom(size)
        assert e.local_sign(msg) == raw.sign(msg), "both sides must produce the same RFC 8032 signature"
        g = {"e": e, "raw": raw, "msg": msg}
        n = 20_000 if size <= 256 else 5_000

        def rate(stmt):
            best = min(timeit.repeat(stmt, number=n, repeat=5, globals=g))
            return n / best

        ours = rate("e.local_sign(msg)")
        theirs = rate("raw.sign(msg)")
        print(f"{size:5d}-byte message: local_sign {ours:10.0f} calls/s   cryptography Ed25519 {theirs:10.0f} "
              f"signs/s   ratio {ours / theirs:5.2f}")
    q.reset_engine()

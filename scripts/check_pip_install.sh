#!/usr/bin/env bash
# Proves the users' install path: pip install --no-build-isolation . in a venv made with
# --system-site-packages, then an import from outside the source tree. The module is configured
# afresh exactly as setup.py configures it for a user (build-pip/ is removed first; the test build's
# tree is never reused); a compiler cache, where the machine has one, serves the objects the test
# build already compiled with the same flags. The installed extension must stay under 64 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$(mktemp -d /tmp/quarn-venv.XXXXXX)
trap 'rm -rf "$venv"' EXIT
rm -rf "$root/build-pip"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-build-isolation --no-deps "$root"
(cd / && "$venv/bin/python" - <<'PY'
import os
import quarn_dizoziz as q
from importlib import metadata

e = q.Engine("sqlite::memory:", "pip-check")
e.close()
size = os.path.getsize(q.__file__)
assert size < 64 * 1024 * 1024, f"installed extension is {size} bytes, over 64 MiB"
meta = metadata.metadata("quarn_dizoziz")
assert meta["Version"] == q.__version__, (meta["Version"], q.__version__)
print(f"pip install: ok {q.__version__} ({q.__build_type__}, {size / 2**20:.1f} MiB)")
PY
)

#!/usr/bin/env bash
# Proves the users' install path: pip install --no-build-isolation . in a venv made with
# --system-site-packages, then an import from outside the source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$(mktemp -d /tmp/quarn-venv.XXXXXX)
trap 'rm -rf "$venv"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$venv"
QUARN_CMAKE_BUILD_DIR="${QUARN_BUILD_DIR:-}" "$venv/bin/pip" install --quiet --no-build-isolation --no-deps "$root"
(cd / && "$venv/bin/python" -c "import quarn_dizoziz as q; e = q.Engine('sqlite::memory:', 'pip-check'); e.close(); print('pip install: ok', q.__version__)")

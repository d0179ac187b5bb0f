#!/usr/bin/env bash
# Proves the users' install path: pip install --no-build-isolation . in a venv made with
# --system-site-packages, then an import from outside the source tree. The module is configured
# afresh exactly as setup.py configures it for a user (build-pip/ is removed first; the test build's
# tree is never reused); a compiler cache, where the machine has one, serves the objects the test
# build already compiled with the same flags. The installed extension must stay under 64 MiB and
# within a sixth of the size the README gives; the typing stubs must be installed where a type
# checker finds them (mypy reads the examples against them, from outside the source tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$(mktemp -d /tmp/quarn-venv.XXXXXX)
trap 'rm -rf "$venv"' EXIT
rm -rf "$root/build-pip"
/usr/bin/python3 -m venv --system-site-packages "$venv"
# The test build's warning flags (scripts/test.sh), so the compiler cache serves its objects.
QUARN_WERROR=ON "$venv/bin/pip" install --quiet --no-build-isolation --no-deps "$root"
(cd / && QUARN_README="$root/README.md" "$venv/bin/python" - <<'PY'
import os
import pathlib
import re
import quarn_dizoziz as q
from importlib import metadata

e = q.Engine("sqlite::memory:", "pip-check")
e.close()
size = os.path.getsize(q.__file__)
assert size < 64 * 1024 * 1024, f"installed extension is {size} bytes, over 64 MiB"
readme = pathlib.Path(os.environ["QUARN_README"]).read_text(encoding="utf-8")
said = float(re.search(r"stored\s+compressed \(about (\d+) MiB\)", readme).group(1))
assert abs(size / 2**20 - said) <= said / 6, f"the README says about {said:.0f} MiB, the module is {size / 2**20:.1f} MiB"
stubs = pathlib.Path(q.__file__).with_name("quarn_dizoziz-stubs")
assert (stubs / "__init__.pyi").is_file() and (stubs / "py.typed").is_file(), f"no typing stubs in {stubs.parent}"
meta = metadata.metadata("quarn_dizoziz")
assert meta["Version"] == q.__version__, (meta["Version"], q.__version__)
print(f"pip install: ok {q.__version__} ({q.__build_type__}, {size / 2**20:.1f} MiB)")
PY
)
# The examples' own instructions for an installed module: the venv's Python runs the quickstart.
(cd / && "$venv/bin/python" "$root/examples/quickstart.py" >/dev/null) || {
  echo "pip install: the installed module does not run examples/quickstart.py" >&2; exit 1; }
echo "pip install: the venv's python runs examples/quickstart.py"
if "$venv/bin/python" -c "import mypy" 2>/dev/null; then
  (cd / && "$venv/bin/python" -m mypy --no-incremental --cache-dir /dev/null --python-executable "$venv/bin/python" \
    "$root/examples/quickstart.py" "$root/examples/quickstart_postgres.py" >/dev/null) || {
    echo "pip install: mypy does not read the examples against the installed stubs" >&2; exit 1; }
  echo "pip install: the installed typing stubs check the examples"
fi

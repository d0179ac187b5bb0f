#!/usr/bin/env bash
# Builds the module (linking it writes its method reference, build/docs/api.md, and its typing
# stubs) and runs the quickstart example on an in-memory SQLite engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
bash "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DQUARN_DEBUG_INFO=lines >/dev/null
cmake --build "$build" --target quarn_dizoziz -j "${QUARN_JOBS:-$(nproc)}"
PYTHONPATH="$build/python" /usr/bin/python3 "$root/examples/quickstart.py"

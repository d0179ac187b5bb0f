#!/usr/bin/env bash
# Configures and builds everything (module, C++ units, benchmarks) into build/.
# Usage: scripts/build.sh [extra cmake args]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
[ -n "${QUARN_SKIP_BOOTSTRAP:-}" ] || bash "$root/scripts/bootstrap.sh"
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QUARN_BUILD_TYPE:-RelWithDebInfo} \
  -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
cmake --build "$build" -j "$jobs"

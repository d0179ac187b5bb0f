#!/usr/bin/env bash
# Configures and builds everything (module, C++ units, benchmarks) into build/.
# Usage: scripts/build.sh [extra cmake args]
# The shadow checks are off unless the arguments turn them on (-DQUARN_SHADOW_CHECKS=ON, as
# scripts/test.sh does), so a build for benchmarks never measures them even in a build directory
# the tests configured before.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
[ -n "${QUARN_SKIP_BOOTSTRAP:-}" ] || bash "$root/scripts/bootstrap.sh"
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QUARN_BUILD_TYPE:-RelWithDebInfo} \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DQUARN_SHADOW_CHECKS=OFF "$@" >/dev/null
# Linking the module also writes the method reference and the typing stubs (src/ffi/CMakeLists.txt).
cmake --build "$build" -j "$jobs"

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
cmake --build "$build" -j "$jobs"
# The method reference, written from the module just built (README "Running it"); a sanitized module
# cannot be imported without its runtime preloaded (scripts/sanitize.sh), so none is written there.
case " $* " in
  *QUARN_SANITIZE=*) ;;
  *) PYTHONPATH="$build/python" /usr/bin/python3 "$root/scripts/gen_api_docs.py" --out "$build/docs/api.md" >/dev/null ;;
esac

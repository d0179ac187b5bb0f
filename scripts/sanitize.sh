#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs the
# C++ units and the Python tests against it (a throwaway PostgreSQL cluster as in test.sh). Not part
# of CI: it takes several times the normal build and test time.
#
# UBSan checks stay recoverable so that scripts/ubsan.supp applies; halt_on_error stops at the first
# report that it does not suppress.
#
# The Python tests load the module into Debian's interpreter, which is not built with the sanitizer:
# libasan is preloaded (then libstdc++, so that both resolve to the same runtime), leak detection is
# off for the interpreter's own allocations, and psql runs without the preload.
#
# QUARN_PYTEST_WORKERS=N runs the Python tests in N processes (each with its own database).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${QUARN_JOBS:-$(nproc)}

bash "$root/scripts/bootstrap.sh"
QUARN_SKIP_BOOTSTRAP=1 QUARN_BUILD_DIR="$build" bash "$root/scripts/build.sh" \
  -DQUARN_DEBUG_INFO=lines -DQUARN_SANITIZE=address,undefined -DQUARN_BUILD_BENCH=OFF -DQUARN_SHADOW_CHECKS=ON

pgdir=$(mktemp -d /tmp/quarn-pg-asan.XXXXXX)
cleanup() { bash "$root/scripts/pg_test_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
QUARN_TEST_PG_DSN=$(bash "$root/scripts/pg_test_cluster.sh" start "$pgdir")
export QUARN_TEST_PG_DSN

# Freed blocks are filled (up to 4 KiB): libpq and the interpreter are not instrumented, so a read of
# memory freed through them (a result read after PQclear) is seen only as the garbage it then holds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:max_free_fill_size=4096:free_fill_byte=90}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp}

status=0
echo "== C++ units (sanitized)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1

echo "== Python tests (sanitized module)"
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
# The tests start psql to seed rows; it must not inherit the preload (under it, psql hangs).
shims=$(mktemp -d /tmp/quarn-asan-shims.XXXXXX)
real_psql=$(command -v psql)
printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real_psql" > "$shims/psql"
chmod +x "$shims/psql"
PATH="$shims:$PATH" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" LD_PRELOAD="$libasan $libstdcxx" \
  QUARN_BUILD_PYTHON_DIR="$build/python" PYTHONPATH="$build/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider ${QUARN_PYTEST_WORKERS:+-n "$QUARN_PYTEST_WORKERS"} "$root/tests" || status=1
rm -rf "$shims"
exit $status

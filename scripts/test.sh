#!/usr/bin/env bash
# Builds everything and runs every test: the C++ units (ctest), the Python tests (pytest) against a
# throwaway PostgreSQL 15 cluster started here, and the pip install path. With CI=true a missing
# PostgreSQL is a failure, never a skip. Prints the time of each stage at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
export QUARN_BUILD_DIR=$build
jobs=${QUARN_JOBS:-$(nproc)}
# The compiler cache's settings (cmake/QuarnHelpers.cmake) let the pip check's fresh configure
# (build-pip/) reuse the objects this build compiles with the same flags.

stage_times=()
started=$SECONDS
mark() { stage_times+=("$(printf '%-14s %5d s' "$1" "$2")"); }
report() {
  echo "== stage times"
  printf '%s\n' "${stage_times[@]}"
  printf '%-14s %5d s\n' "total" $((SECONDS - started))
}

t=$SECONDS
bash "$root/scripts/bootstrap.sh"
mark bootstrap $((SECONDS - t))

# The test build keeps line tables only (-g1): backtraces work, and it compiles about a third
# faster than full debug information. What users install (setup.py) is built with the same flags,
# but for the shadow checks, which the tests run: every kept fast path is compared with its general
# path on each call (the option reaches one source file, so the pip build still reuses the rest),
# and but for the warnings, which fail this build (a new warning of the project's own sources is an
# error here, never in what users build).
t=$SECONDS
QUARN_SKIP_BOOTSTRAP=1 bash "$root/scripts/build.sh" -DQUARN_DEBUG_INFO=lines -DQUARN_SHADOW_CHECKS=ON -DQUARN_WERROR=ON
mark build $((SECONDS - t))

# The pip check needs only the source tree and the compiler cache the build has just filled, and
# nothing the tests use, so it runs beside them: its configure, its cache look-ups and its link
# (mostly waiting on the disk and on one linker) fill the time the tests spend waiting on the
# database and on their helper processes. Its output is printed once the tests are done.
pip_log=$(mktemp /tmp/quarn-pip.XXXXXX)
pip_started=$SECONDS
( rc=0; bash "$root/scripts/check_pip_install.sh" >"$pip_log" 2>&1 || rc=$?
  echo "$rc" >"$pip_log.rc"; echo "$SECONDS" >"$pip_log.end" ) &
pip_pid=$!

pgdir=$(mktemp -d /tmp/quarn-pg.XXXXXX)
cleanup() {
  wait "$pip_pid" 2>/dev/null || true
  bash "$root/scripts/pg_test_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -f "$pip_log" "$pip_log.rc" "$pip_log.end"
}
trap cleanup EXIT
t=$SECONDS
if dsn=$(bash "$root/scripts/pg_test_cluster.sh" start "$pgdir"); then
  export QUARN_TEST_PG_DSN=$dsn
  echo "test: PostgreSQL cluster up in $pgdir"
else
  if [ "${CI:-}" = "true" ]; then echo "test: PostgreSQL could not be started" >&2; exit 1; fi
  echo "test: PostgreSQL could not be started; PostgreSQL tests will skip" >&2
fi
mark postgresql $((SECONDS - t))

status=0
echo "== C++ units"
t=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
mark "C++ tests" $((SECONDS - t))

# One pytest-xdist worker per job, each with a PostgreSQL database and key directory of its own
# (tests/conftest.py); the slowest tests are listed at the end.
echo "== Python tests"
t=$SECONDS
QUARN_BUILD_PYTHON_DIR="$build/python" PYTHONPATH="$build/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" --durations=30 "$root/tests" || status=1
mark "Python tests" $((SECONDS - t))

echo "== pip install (run beside the tests)"
t=$SECONDS
wait "$pip_pid" || true
cat "$pip_log"
[ "$(cat "$pip_log.rc" 2>/dev/null)" = "0" ] || { echo "pip check: failed" >&2; status=1; }
mark "pip check" $(( $(cat "$pip_log.end" 2>/dev/null || echo $SECONDS) - pip_started ))
mark "pip wait" $((SECONDS - t))

report
exit $status

#!/usr/bin/env bash
# Builds everything and runs every test: the C++ units (ctest), the Python tests (pytest) against a
# throwaway PostgreSQL 15 cluster started here, and the pip install path. With CI=true a missing
# PostgreSQL is a failure, never a skip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
export QUARN_BUILD_DIR=$build

bash "$root/scripts/build.sh"

pgdir=$(mktemp -d /tmp/quarn-pg.XXXXXX)
cleanup() { bash "$root/scripts/pg_test_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
if dsn=$(bash "$root/scripts/pg_test_cluster.sh" start "$pgdir"); then
  export QUARN_TEST_PG_DSN=$dsn
  echo "test: PostgreSQL cluster up in $pgdir"
else
  if [ "${CI:-}" = "true" ]; then echo "test: PostgreSQL could not be started" >&2; exit 1; fi
  echo "test: PostgreSQL could not be started; PostgreSQL tests will skip" >&2
fi

status=0
echo "== C++ units"
ctest --test-dir "$build" --output-on-failure -j "${QUARN_JOBS:-$(nproc)}" || status=1

echo "== Python tests"
QUARN_BUILD_PYTHON_DIR="$build/python" PYTHONPATH="$build/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests" || status=1

echo "== pip install"
bash "$root/scripts/check_pip_install.sh" || status=1

exit $status

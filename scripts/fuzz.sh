#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (AddressSanitizer and UBSan on) into build-fuzz/ and
# runs it for a number of seconds.
# Usage: scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer flags]    (scripts/fuzz.sh list: the targets)
#
# The run starts from the committed corpus, fuzz/corpus/TARGET/, and adds what it finds to a working
# corpus, build-fuzz/corpus/TARGET/, so the committed one changes only by hand. A crash or a broken
# invariant stops the run and leaves its input in build-fuzz/artifacts/TARGET/; once fixed, add that
# input (minimised: TARGET -minimize_crash=1 -runs=10000 FILE) to the committed corpus, where the
# normal build replays it as the CTest entry fuzz_corpus_TARGET.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_FUZZ_BUILD_DIR:-$root/build-fuzz}
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flags] | list}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))

if [ "$target" = list ]; then
  sed -n 's/^quarn_fuzz_target(\([a-z_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"
  exit 0
fi
[ -f "$root/fuzz/$target.cpp" ] || { echo "fuzz.sh: no target $target (scripts/fuzz.sh list)" >&2; exit 1; }

clang=${QUARN_FUZZ_CLANG:-}
if [ -z "$clang" ]; then
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null 2>&1; then clang=clang++-$v; break; fi
  done
fi
if [ -z "$clang" ]; then
  QUARN_BOOTSTRAP_FUZZ=1 bash "$root/scripts/bootstrap.sh"
  clang=clang++-19
fi
cc=${clang/clang++/clang}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_DEBUG_INFO=lines \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$clang" -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DQUARN_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF -DQUARN_PCH=OFF >/dev/null
cmake --build "$build" -j "${QUARN_JOBS:-$(nproc)}" --target "fuzz_$target"

work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp}
exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$@" "$work" "$root/fuzz/corpus/$target"

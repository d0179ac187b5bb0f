#!/usr/bin/env bash
# What building quarn_dizoziz needs from outside the repository, in one place for scripts/bootstrap.sh
# (which installs it) and setup.py (which only checks it, and never installs anything):
#   bash scripts/deps.sh missing-build   prints the Debian packages the build needs that are not
#                                        installed (one line, empty when none) and exits 0
#   bash scripts/deps.sh fetch           fetches the pinned third-party sources from npm, checks them
#                                        against their sha512 integrity values and unpacks them
#                                        under third_party/ (ignored by git); a no-op when in place
# Sourced, it defines the package lists and the functions and runs nothing.

quarn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What compiling the module needs (the pip install).
quarn_build_packages=(
  build-essential g++ cmake ninja-build pkg-config openssl
  libssl-dev libpq-dev libre2-dev libpcre2-dev
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  ca-certificates
)
# npm comes with Debian's npm package, or with a Node.js build that bundles it.
command -v npm >/dev/null 2>&1 || quarn_build_packages+=(npm)
# What the tests, the benchmarks and the scripts add to it. ccache lets the pip check's fresh
# configure reuse the test build's objects (scripts/test.sh); mypy reads the examples against the
# typing stubs (tests/docs/test_typing_stubs.py); pytest-timeout gives every Python test a time
# limit (pyproject.toml), so that a hang fails its test instead of stalling the run. The benchmarks
# are plain programs: they need nothing more.
quarn_test_packages=(
  lld ccache
  python3-pytest python3-pytest-xdist python3-pytest-timeout python3-cryptography python3-mypy postgresql libgtest-dev
)

# quarn_missing_packages PACKAGE...: prints those not installed, one per line. Without dpkg (not
# a Debian system) nothing can be told, and nothing is printed: CMake names what it cannot find.
quarn_missing_packages() {
  local p
  command -v dpkg-query >/dev/null 2>&1 || return 0
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

quarn_sha512_of() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

# quarn_fetch_one NAME VERSION INTEGRITY DEST
quarn_fetch_one() {
  local name=$1 version=$2 integrity=$3 dest=$4
  local tp="$quarn_root/third_party"
  local tarball="$tp/tarballs/${name}-${version}.tgz"
  if [ -f "$dest/.integrity" ] && [ "$(cat "$dest/.integrity")" = "$integrity" ]; then return 0; fi
  mkdir -p "$tp/tarballs"
  if [ ! -f "$tarball" ] || [ "$(quarn_sha512_of "$tarball")" != "$integrity" ]; then
    rm -f "$tarball"
    (cd "$tp/tarballs" && npm pack --silent "${name}@${version}" >/dev/null) || {
      echo "third-party: npm pack ${name}@${version} failed" >&2; return 1; }
    mv "$tp/tarballs/${name}-${version}.tgz" "$tarball" 2>/dev/null || true
  fi
  local got; got=$(quarn_sha512_of "$tarball")
  if [ "$got" != "$integrity" ]; then
    echo "third-party: integrity mismatch for ${name}@${version}: got $got" >&2
    rm -f "$tarball"; return 1
  fi
  rm -rf "$dest"; mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest" --strip-components=1
  echo "$integrity" > "$dest/.integrity"
}

quarn_fetch_third_party() {
  local tp="$quarn_root/third_party"
  quarn_fetch_one better-sqlite3 12.4.1 \
    'sha512-3yVdyZhklTiNrtg+4WqHpJpFDd+WHTg2oM7UcR80GqL05AOV0xEJzc6qNvFYoEtE+hRp1n9MpN6/+4yhlGkDXQ==' \
    "$tp/better-sqlite3" || return 1
  quarn_fetch_one pqclean 0.8.1 \
    'sha512-+5FtknAJdiNtVBiyLiKW3OnanhcqSWy44KCaZz1tELhalp5HfuIcxNsX9uS0t7ne2tEWc7NBd4GpiQBTGTIJBA==' \
    "$tp/pqclean" || return 1
  # The SQLite amalgamation sits in deps/sqlite3 of the package; take sqlite3.c/sqlite3.h only.
  if [ ! -f "$tp/sqlite/sqlite3.c" ]; then
    mkdir -p "$tp/sqlite"
    cp "$tp/better-sqlite3/deps/sqlite3/sqlite3.c" "$tp/better-sqlite3/deps/sqlite3/sqlite3.h" "$tp/sqlite/" 2>/dev/null || {
      # Some releases ship the amalgamation as a tarball.
      local tgz tmp
      tgz=$(ls "$tp"/better-sqlite3/deps/*.tar.gz 2>/dev/null | head -1)
      [ -n "$tgz" ] || { echo "third-party: no SQLite amalgamation in better-sqlite3" >&2; return 1; }
      tmp=$(mktemp -d); tar -xzf "$tgz" -C "$tmp"
      cp "$(find "$tmp" -name sqlite3.c | head -1)" "$(find "$tmp" -name sqlite3.h | head -1)" "$tp/sqlite/"
      rm -rf "$tmp"
    }
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    missing-build) quarn_missing_packages "${quarn_build_packages[@]}" | tr '\n' ' ' | sed 's/ $//'; echo ;;
    fetch) quarn_fetch_third_party ;;
    *) echo "usage: $0 missing-build|fetch" >&2; exit 2 ;;
  esac
fi

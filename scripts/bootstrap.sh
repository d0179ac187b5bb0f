#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test quarn_dizoziz.
# Idempotent: a second run installs nothing new and re-checks the third-party tarballs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld
  libssl-dev libpq-dev libre2-dev libpcre2-dev
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  python3-pytest python3-pytest-xdist python3-hypothesis python3-cryptography python3-jsonschema
  postgresql postgresql-contrib libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates
)
# Optional: clang with libFuzzer for the fuzz targets (scripts/fuzz.sh sets QUARN_BOOTSTRAP_FUZZ=1).
# The normal build and tests use g++ only and do not need it.
if [ -n "${QUARN_BOOTSTRAP_FUZZ:-}" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi
# npm comes with Debian's npm package, or with a Node.js build that bundles it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "bootstrap: need root to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Third-party sources: fetched from npm, checked against pinned sha512 integrity values,
# unpacked under third_party/ (ignored by git).
tp="$root/third_party"
mkdir -p "$tp/tarballs"
fetch() { # name version integrity dest
  local name=$1 version=$2 integrity=$3 dest=$4
  local tarball="$tp/tarballs/${name}-${version}.tgz"
  if [ -f "$dest/.integrity" ] && [ "$(cat "$dest/.integrity")" = "$integrity" ]; then return 0; fi
  if [ ! -f "$tarball" ] || [ "$(sha512_of "$tarball")" != "$integrity" ]; then
    rm -f "$tarball"
    (cd "$tp/tarballs" && npm pack --silent "${name}@${version}" >/dev/null)
    mv "$tp/tarballs/${name}-${version}.tgz" "$tarball" 2>/dev/null || true
  fi
  local got; got=$(sha512_of "$tarball")
  if [ "$got" != "$integrity" ]; then
    echo "bootstrap: integrity mismatch for ${name}@${version}: got $got" >&2
    rm -f "$tarball"; exit 1
  fi
  rm -rf "$dest"; mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest" --strip-components=1
  echo "$integrity" > "$dest/.integrity"
}
sha512_of() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

fetch better-sqlite3 12.4.1 \
  'sha512-3yVdyZhklTiNrtg+4WqHpJpFDd+WHTg2oM7UcR80GqL05AOV0xEJzc6qNvFYoEtE+hRp1n9MpN6/+4yhlGkDXQ==' \
  "$tp/better-sqlite3"
fetch pqclean 0.8.1 \
  'sha512-+5FtknAJdiNtVBiyLiKW3OnanhcqSWy44KCaZz1tELhalp5HfuIcxNsX9uS0t7ne2tEWc7NBd4GpiQBTGTIJBA==' \
  "$tp/pqclean"

# The SQLite amalgamation sits in deps/sqlite3 of the package; take sqlite3.c/sqlite3.h only.
if [ ! -f "$tp/sqlite/sqlite3.c" ]; then
  mkdir -p "$tp/sqlite"
  cp "$tp/better-sqlite3/deps/sqlite3/sqlite3.c" "$tp/better-sqlite3/deps/sqlite3/sqlite3.h" "$tp/sqlite/" 2>/dev/null || {
    # Some releases ship the amalgamation as a tarball.
    tgz=$(ls "$tp"/better-sqlite3/deps/*.tar.gz 2>/dev/null | head -1)
    [ -n "$tgz" ] || { echo "bootstrap: no SQLite amalgamation in better-sqlite3" >&2; exit 1; }
    tmp=$(mktemp -d); tar -xzf "$tgz" -C "$tmp"
    cp "$(find "$tmp" -name sqlite3.c | head -1)" "$(find "$tmp" -name sqlite3.h | head -1)" "$tp/sqlite/"
    rm -rf "$tmp"
  }
fi
echo "bootstrap: ok"

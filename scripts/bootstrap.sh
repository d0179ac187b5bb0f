#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test quarn_dizoziz.
# Idempotent: a second run installs nothing new and re-checks the third-party tarballs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The package lists and the third-party fetch are shared with setup.py (scripts/deps.sh).
source "$root/scripts/deps.sh"
packages=("${quarn_build_packages[@]}" "${quarn_test_packages[@]}")
# Optional: clang with libFuzzer for the fuzz targets (scripts/fuzz.sh sets QUARN_BOOTSTRAP_FUZZ=1).
# The normal build and tests use g++ only and do not need it.
if [ -n "${QUARN_BOOTSTRAP_FUZZ:-}" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

mapfile -t missing < <(quarn_missing_packages "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "bootstrap: need root to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Third-party sources: fetched from npm, checked against pinned sha512 integrity values,
# unpacked under third_party/ (ignored by git).
quarn_fetch_third_party || { echo "bootstrap: third-party sources could not be fetched" >&2; exit 1; }
echo "bootstrap: ok"

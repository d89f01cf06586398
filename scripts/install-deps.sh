#!/usr/bin/env bash
# Installs what velmorad needs on Debian 12:
#   install-deps.sh build   what building the daemon needs
#   install-deps.sh test    that, plus the tests (browser tests included)
#   install-deps.sh bench   that, plus the benchmarks
#   install-deps.sh         everything
# Idempotent: packages already present are left alone, and the package lists
# are refreshed only when something is missing.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config make
       libboost1.81-dev libboost-url1.81-dev libsimdjson-dev libsodium-dev libssl-dev libfmt-dev)
# Playwright drives Debian's Chromium; it downloads no browser.
test=(libgtest-dev libgmock-dev iproute2 procps chromium)
bench=(libbenchmark-dev wrk)

packages=("${build[@]}")
case "${1:-all}" in
  build) ;;
  test) packages+=("${test[@]}") ;;
  bench) packages+=("${bench[@]}") ;;
  all) packages+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

# Node.js for the browser tests, from Debian only when no npm is installed
# (a Node.js from elsewhere that brings its own npm is left alone).
if [ "${1:-all}" = test ] || [ "${1:-all}" = all ]; then
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

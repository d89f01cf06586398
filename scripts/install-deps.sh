#!/usr/bin/env bash
# Installs what building, testing and benchmarking velmorad needs on Debian 12.
# Idempotent: packages already present are left alone, and the package lists
# are refreshed only when something is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-url1.81-dev libsimdjson-dev libsodium-dev libssl-dev libfmt-dev
  # tests
  libgtest-dev libgmock-dev iproute2 procps
  # browser tests (Playwright drives this Chromium; it downloads no browser)
  chromium
  # benchmarks
  libbenchmark-dev wrk
)

# Node.js for the browser tests, from Debian only when no npm is installed
# (a Node.js from elsewhere that brings its own npm is left alone).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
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

#!/usr/bin/env bash
# Runs the browser tests of the web pages.
#   run.sh [path/to/velmorad]
# Without a binary (or without network namespaces) the tests that need a
# running node are skipped and only the scripted-answer tests run.
# Installs nothing: scripts/install-deps.sh and scripts/install-browser-deps.sh do.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
chromium="${VLM_CHROMIUM:-/usr/bin/chromium}"

if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "browser tests: $here/node_modules is missing; run scripts/install-browser-deps.sh" >&2
  exit 1
fi
if [ ! -x "$chromium" ]; then
  echo "browser tests: $chromium is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
if ! command -v node >/dev/null; then
  echo "browser tests: node is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

if [ $# -ge 1 ] && [ -n "$1" ]; then
  VELMORAD_BIN="$(realpath "$1")"
  export VELMORAD_BIN
fi

cd "$here"
# A test that hangs fails on its own, and the suite still stops its daemons
# and removes its namespaces.
exec node --test --test-concurrency=1 --test-timeout="${VLM_BROWSER_TEST_TIMEOUT_MS:-180000}" tests/*.test.mjs

#!/usr/bin/env bash
# Installs the npm packages of the browser tests (playwright-core only; no
# browser is downloaded: the tests drive Debian's /usr/bin/chromium).
# Idempotent: does nothing while tests/browser/node_modules exists.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/browser" && pwd)"
if [ -d "$dir/node_modules/playwright-core" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi

cd "$dir"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi

#!/usr/bin/env bash
# The page's tests in a real browser: Debian's Chromium driven by playwright-core against a real
# tqv-serve on files the project's tools write. Also checks that res/vendor is exactly what the
# lockfile gives and res/bundle (with the page's preload list) exactly what res/js gives.
#   scripts/test-page.sh [BUILD_DIR]   (default: build; needs tqv, tqv-serve, tqv_e2e_fixtures)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}

if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ] || [ ! -d node_modules/esbuild ]; then npm ci --no-audit --no-fund --loglevel=error; fi
# A generated folder that is committed must be what its script makes of the sources now.
check_current() {  # SCRIPT MESSAGE PATH...
  local script=$1 message=$2
  shift 2
  node "$script" >/dev/null
  if ! git diff --quiet --exit-code -- "$@" || [ -n "$(git ls-files --others --exclude-standard "$@")" ]; then
    echo "$message: run 'node $script' and commit" >&2
    git status --short "$@" >&2
    exit 1
  fi
}
check_current scripts/vendor.mjs "res/vendor differs from what package-lock.json gives" res/vendor
check_current scripts/bundle.mjs "res/bundle differs from what res/js gives" res/bundle res/index.html

cmake --build "$BUILD" --target tqv tqv-serve tqv_e2e_fixtures >/dev/null
TQV_BUILD_DIR="$BUILD" node --test --test-concurrency=1 --test-reporter=spec tests/e2e/

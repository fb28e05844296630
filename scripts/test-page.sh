#!/usr/bin/env bash
# The page's tests in a real browser: Debian's Chromium driven by playwright-core against a real
# tqv-serve on files the project's tools write. Also checks that res/vendor is exactly what the
# lockfile gives and res/bundle (with the page's preload list) exactly what res/js gives.
#   scripts/test-page.sh [BUILD_DIR]   (default: build; needs tqv, tqv-serve, tqv_e2e_fixtures)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}

if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ] || [ ! -d node_modules/esbuild ]; then npm ci --no-audit --no-fund --loglevel=error; fi
node scripts/vendor.mjs >/dev/null
if ! git diff --quiet --exit-code -- res/vendor || [ -n "$(git ls-files --others --exclude-standard res/vendor)" ]; then
  echo "res/vendor differs from what package-lock.json gives: run 'node scripts/vendor.mjs' and commit" >&2
  git status --short res/vendor >&2
  exit 1
fi
node scripts/bundle.mjs >/dev/null
if ! git diff --quiet --exit-code -- res/bundle res/index.html || [ -n "$(git ls-files --others --exclude-standard res/bundle)" ]; then
  echo "res/bundle differs from what res/js gives: run 'node scripts/bundle.mjs' and commit" >&2
  git status --short res/bundle res/index.html >&2
  exit 1
fi

cmake --build "$BUILD" --target tqv tqv-serve tqv_e2e_fixtures >/dev/null
TQV_BUILD_DIR="$BUILD" node --test --test-concurrency=1 --test-reporter=spec tests/e2e/

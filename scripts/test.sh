#!/usr/bin/env bash
# Runs every test: a normal build (g++) with the page's browser tests and the desktop window's
# tests, then a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer that also runs each fuzz target for a bounded time, then a clang
# build with ThreadSanitizer of the viewer server and reader tests (the threaded parts).
# Exits non-zero on any failure; the last line is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${TQV_FUZZ_SECONDS:-60}

echo "== formatting (clang-format 14, the repository's .clang-format) =="
bash scripts/check-format.sh

echo "== normal build =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure --timeout 600)

echo "== Python package (pytest) =="
PYTHONPATH=build/python TQV_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/python

echo "== the README's commands, as a new user runs them =="
bash scripts/check-readme.sh

echo "== page in a real browser (Chromium, playwright-core) against tqv-serve =="
bash scripts/test-page.sh build

echo "== desktop application under Xvfb, and its package =="
bash scripts/test-app.sh build

echo "== sanitizer build (clang, address+undefined, fuzz targets) =="
# -O1 without debug info keeps the instrumented build short; sanitizer reports still name lines.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only -DNDEBUG" \
  -DTQV_SANITIZE=address,undefined -DTQV_FUZZ=ON -DTQV_BUILD_BENCH=OFF \
  -DTQV_FUZZ_SECONDS="$FUZZ_SECONDS" >/dev/null
cmake --build build-asan -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$JOBS" --output-on-failure --timeout 900)

echo "== thread sanitizer build (clang, server and reader tests) =="
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only -DNDEBUG" -DTQV_SANITIZE=thread -DTQV_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS" --target tqvserver_tests tqvfile_tests tqv-serve
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
# Every test of the server (suites Server*, Render*) and the reader's concurrency tests.
(cd build-tsan && ctest -j "$JOBS" --output-on-failure --timeout 900 -R 'Server|Render|Reader|Concurren')

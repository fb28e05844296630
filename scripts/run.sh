#!/usr/bin/env bash
# The main job: builds everything, then shows what the library reads from a TQV file.
#   scripts/run.sh [FILE]
# Without FILE it writes a small sample container and lists it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

FILE=${1:-}
if [ -z "$FILE" ]; then
  FILE=build/sample.tqv
  cp tests/fuzz/corpus/fuzz_open/small "$FILE"
fi
build/tqv chunks "$FILE"

#!/usr/bin/env bash
# The main job: builds everything, shows the file's summary and serves it to any browser.
#   scripts/run.sh [FILE]
# Without FILE it writes the demo file build/demo.tqv first. The viewer server prints its
# address (http://127.0.0.1:<port>) and serves until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

FILE=${1:-}
if [ -z "$FILE" ]; then
  FILE=build/demo.tqv
  [ -f "$FILE" ] || build/tqv demo "$FILE"
fi
build/tqv info "$FILE"
exec build/tqv-serve "$FILE"

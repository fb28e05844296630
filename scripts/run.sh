#!/usr/bin/env bash
# The main job: builds the programs (not the tests, benchmarks or fuzzers), shows the file's
# summary and opens it in the desktop window.
#   scripts/run.sh [FILE]
# Without FILE it writes the demo file build/demo.tqv first. Without a display (no DISPLAY or
# WAYLAND_DISPLAY, or one that cannot be opened) it serves the file with tqv-serve instead,
# which prints its address (http://127.0.0.1:<port>) for a browser and serves until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The Python package too, so that the README's Python examples work after this command.
targets=(tqv tqv-serve tqv-viewer)
if cmake --build build --target help 2>/dev/null | grep -q '^_tqvfile:'; then targets+=(_tqvfile); fi
cmake --build build -j "$(nproc)" --target "${targets[@]}"

FILE=${1:-}
if [ -z "$FILE" ]; then
  FILE=build/demo.tqv
  [ -f "$FILE" ] || build/tqv demo "$FILE"
fi
build/tqv info "$FILE"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  status=0
  build/tqv-viewer "$FILE" || status=$?
  # 3: the display could not be opened after all.
  [ "$status" -eq 3 ] || exit "$status"
  echo "run: no usable display; serving the file to a browser instead" >&2
else
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset): serving the file to a browser instead" >&2
fi
echo "run: open the first address tqv-serve prints below (it carries the access key); Ctrl+C stops the server" >&2
exec build/tqv-serve "$FILE"

#!/usr/bin/env bash
# Load test of the viewer server: starts tqv-serve on a demo file (or the file given) and drives
# it over loopback with wrk, cycling over every tile of one full-resolution view, as a page
# showing that view at 100 % would ask for them. Reports tiles per second and the p50 and p99
# latencies, then stops the server.
#
#   bench/load_test.sh [FILE]
#
# Settings (environment): BUILD (build folder, default build), THREADS (2), CONNECTIONS (16),
# DURATION (10s), SEQINDEX (frame, 0), FORMAT (jpeg), LUTS (Base64 LUT text; default none:
# the automatic display range), EXTRA (more query text, e.g. "&selbinlayers=1").
# Only 127.0.0.1 is addressed; the run is bounded by DURATION.
#
# Soak mode (SOAK=1): the same load for DURATION (default 60s) against tqv-soak-server, which
# replaces the open document every INTERVAL_MS (100) milliseconds, alternating between FILE and a
# copy of it. While a document is being replaced, queries fail with the no-document reason; any
# other failure (another 500 reason, another status, a socket error) fails the run, and so does
# resident memory growing by more than MAX_GROWTH (10) percent: the median of the readings under
# load in the WINDOW (10) seconds from WARMUP (5) seconds after the first request on, against the
# larger of the median of the last WINDOW seconds and the reading once idle at the end. The soak
# server is built with the benchmarks (TQV_BUILD_BENCH).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
SOAK=${SOAK:-0}
[ "$SOAK" = 0 ] && DURATION=${DURATION:-10s}
DURATION=${DURATION:-60s}
INTERVAL_MS=${INTERVAL_MS:-100}
WARMUP=${WARMUP:-5}
WINDOW=${WINDOW:-10}
MAX_GROWTH=${MAX_GROWTH:-10}
SEQINDEX=${SEQINDEX:-0}
FORMAT=${FORMAT:-jpeg}
LUTS=${LUTS:-}
EXTRA=${EXTRA:-}

command -v wrk >/dev/null || bash scripts/install-deps.sh
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [ "$SOAK" = 0 ]; then
  cmake --build "$BUILD" --target tqv-serve tqv >/dev/null
else
  cmake --build "$BUILD" --target tqv-soak-server tqv >/dev/null ||
    { echo "cannot build tqv-soak-server in $BUILD (configured with -DTQV_BUILD_BENCH=ON?)" >&2; exit 1; }
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

file=${1:-}
if [ -z "$file" ]; then
  file="$work/demo.tqv"
  "$BUILD/tqv" demo --width 2048 --height 2048 "$file"
fi

if [ "$SOAK" = 0 ]; then
  "$BUILD/tqv-serve" --port 0 "$file" >"$work/serve.out" 2>"$work/serve.err" &
else
  cp "$file" "$work/copy.tqv"
  "$BUILD/tqv-soak-server" --port 0 --interval-ms "$INTERVAL_MS" --warmup "$WARMUP" --window "$WINDOW" "$file" "$work/copy.tqv" \
    >"$work/serve.out" 2>"$work/serve.err" &
fi
server_pid=$!
base=""
for _ in $(seq 1 300); do
  # The first line is the page's address with the access key, the second the base address.
  base=$(sed -n 2p "$work/serve.out" 2>/dev/null || true)
  [ -n "$base" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$base" ] || { echo "tqv-serve printed no address" >&2; exit 1; }
port=${base##*:}
key=$(sed -n '1s/.*[?&]key=\([^&]*\).*/\1/p' "$work/serve.out")

# GET over bash's own TCP support (no client needed); prints the body.
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nX-TQV-Key: %s\r\n\r\n' "$1" "$port" "$key" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
meta=$(http_get "/api/v1/image_metadata?doc_id=load")
if [ "$SOAK" != 0 ]; then
  # The document may be between two files for a moment.
  for _ in $(seq 1 50); do
    grep -q '"width"' <<<"$meta" && break
    sleep 0.01
    meta=$(http_get "/api/v1/image_metadata?doc_id=load")
  done
fi
width=$(sed -n 's/.*"width":\([0-9]*\).*/\1/p' <<<"$meta")
height=$(sed -n 's/.*"height":\([0-9]*\).*/\1/p' <<<"$meta")
tile=$(sed -n 's/.*"imageTileSize":\([0-9]*\).*/\1/p' <<<"$meta")
[ -n "$width" ] && [ -n "$height" ] && [ -n "$tile" ] || { echo "no image metadata: $meta" >&2; exit 1; }
power=0
while [ $((1 << power)) -lt $((width > height ? width : height)) ]; do power=$((power + 1)); done
cols=$(((width + tile - 1) / tile))
rows=$(((height + tile - 1) / tile))

soak_lua=""
if [ "$SOAK" != 0 ]; then
  soak_lua='  io.write(string.format("answered 200: %d (%.0f/s)\n", summary.requests - summary.errors.status,
                         (summary.requests - summary.errors.status) / seconds))
  io.write(string.format("socket errors: %d\n", bad - summary.errors.status))'
fi
query="doc_id=load&seqindex=$SEQINDEX&reqpower=$power&format=$FORMAT$EXTRA"
[ -n "$LUTS" ] && query="$query&luts=$LUTS"
{
  echo "local paths = {"
  for ((y = 0; y < rows; y++)); do
    for ((x = 0; x < cols; x++)); do
      echo "  \"/api/v1/image_rgb_tile?$query&tilex=$x&tiley=$y\","
    done
  done
  echo "}"
  cat <<EOF
wrk.headers["Host"] = "127.0.0.1:$port"
wrk.headers["X-TQV-Key"] = "$key"
local i = 0
function setup(thread)
  thread:set("offset", i)
  i = i + 1
end
function init(args)
  i = (offset or 0) * 7
end
function request()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local bad = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
              summary.errors.timeout
  io.write(string.format("tiles: %d in %.2f s, %d failed\n", summary.requests, seconds, bad))
  io.write(string.format("tiles/s: %.0f\n", summary.requests / seconds))
  io.write(string.format("latency p50: %.2f ms, p99: %.2f ms, max: %.2f ms\n",
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
$soak_lua
end
EOF
} >"$work/tiles.lua"

echo "load test: $file, ${width} x ${height}, $((rows * cols)) tiles of $tile at level $power, $FORMAT," \
  "$THREADS threads, $CONNECTIONS connections, $DURATION"
# A first pass over the view fills what the server computes once per frame.
http_get "/api/v1/image_rgb_tile?$query&tilex=0&tiley=0" >/dev/null
if [ "$SOAK" = 0 ]; then
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -s "$work/tiles.lua" "$base/"
  exit 0
fi

echo "soak: the document is replaced every $INTERVAL_MS ms (FILE and a copy, alternating)"
wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -s "$work/tiles.lua" "$base/" | tee "$work/wrk.out"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || { echo "tqv-soak-server ended with status $status" >&2; cat "$work/serve.err" >&2; exit 1; }
echo "--- server"
tail -n +2 "$work/serve.out"

number() { sed -n "s/^$1: *\([-0-9.]*\).*/\1/p" "$2" | head -n 1; }
unexpected=$(number "unexpected 500s" "$work/serve.out")
other=$(number "other statuses" "$work/serve.out")
socket=$(number "socket errors" "$work/wrk.out")
rss_warm=$(number "rss after warm-up" "$work/serve.out")
rss_load=$(number "rss under load at end" "$work/serve.out")
rss_end=$(number "rss at end" "$work/serve.out")
rss_peak=$(number "rss peak" "$work/serve.out")
growth=$(number "rss growth" "$work/serve.out")
failures=$((${unexpected:-1} + ${other:-1} + ${socket:-1}))
echo "--- soak result"
echo "unexpected failures: $failures (500s of another reason: ${unexpected:-?}, other statuses: ${other:-?}," \
  "socket errors: ${socket:-?})"
ok=1
[ "$failures" = 0 ] || ok=0
echo "resident memory: $rss_warm KiB after warm-up, $rss_load KiB under load at the end, $rss_end KiB idle at the" \
  "end (medians under load; peak $rss_peak KiB)"
if [ -n "$growth" ]; then
  echo "resident memory growth: $growth % (at most $MAX_GROWTH %)"
  awk -v g="$growth" -v m="$MAX_GROWTH" 'BEGIN { exit !(g <= m) }' || ok=0
else
  echo "resident memory growth: unknown (no reading after warm-up: DURATION shorter than WARMUP?)"
  ok=0
fi
if [ "$ok" = 1 ]; then
  echo "soak: PASS"
else
  echo "soak: FAIL"
  exit 1
fi

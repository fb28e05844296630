#!/usr/bin/env bash
# A longer fuzzing campaign than the one minute per target of scripts/test.sh, for a person to run
# outside CI: builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/, runs every target for MINUTES (default 30) with as many targets at a time as
# there are cores, and prints per target the executions, coverage (cov: edges, ft: features), the
# grown corpus and the findings.
#
#   bash scripts/fuzz.sh [MINUTES]
#
# Environment: TQV_FUZZ_JOBS (targets at a time, default: the number of cores), TQV_FUZZ_TARGETS
# (space-separated subset), TQV_FUZZ_TIMEOUT (seconds one input may take before it counts as a
# hang, default 10; raise it on a machine whose fuzzers may be paused, since the clock runs on), TQV_FUZZ_WORK (grown corpora, logs and findings; default
# build-fuzz/campaign, which git ignores; the seed corpora in tests/fuzz/corpus are never written).
# Findings are left in WORK/findings/TARGET/ (crash-*, leak-*, timeout-*, oom-*); once fixed,
# copy each into tests/fuzz/crashers/TARGET/ so that every build replays it. Exits 1 on findings.
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=${1:-30}
JOBS=${TQV_FUZZ_JOBS:-$(nproc)}
WORK=${TQV_FUZZ_WORK:-$PWD/build-fuzz/campaign}
BUILD=build-fuzz
ALL="fuzz_open fuzz_decode_lv fuzz_decode_var fuzz_rle fuzz_binary_metadata fuzz_params fuzz_tile"
TARGETS=${TQV_FUZZ_TARGETS:-$ALL}
SECONDS_EACH=$((MINUTES * 60))
TIMEOUT=${TQV_FUZZ_TIMEOUT:-10}

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only -DNDEBUG" \
    -DTQV_SANITIZE=address,undefined -DTQV_FUZZ=ON -DTQV_BUILD_BENCH=OFF -DTQV_BUILD_APP=OFF >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1
  mkdir -p "$WORK/corpus/$t" "$WORK/findings/$t"
  # Seeds are read, never written: new inputs go to the first folder only.
  "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout="$TIMEOUT" -print_final_stats=1 \
    -artifact_prefix="$WORK/findings/$t/" "$WORK/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$WORK/$t.log" 2>&1 || true
}

mkdir -p "$WORK"
echo "fuzzing $(echo "$TARGETS" | wc -w) targets for $MINUTES min each, $JOBS at a time; work in $WORK"
running=0
for t in $TARGETS; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

findings_total=0
printf '%-22s %14s %8s %8s %8s %9s\n' target execs cov ft corpus findings
for t in $TARGETS; do
  log="$WORK/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | awk '{print $2}' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | awk '{print $2}' || true)
  corp=$(find "$WORK/corpus/$t" -type f | wc -l)
  found=$(find "$WORK/findings/$t" -type f | wc -l)
  findings_total=$((findings_total + found))
  printf '%-22s %14s %8s %8s %8s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corp" "$found"
done
if [ "$findings_total" -gt 0 ]; then
  echo "findings in $WORK/findings (logs: $WORK/*.log)"
  exit 1
fi

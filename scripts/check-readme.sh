#!/usr/bin/env bash
# Checks the README's commands as a new user meets them, in this checkout (on CI a fresh clone):
# the set-up section keeps exactly the two commands; the main command, without a display, builds,
# writes the demo file, prints its summary and serves it at the one address it prints, which
# opens the page and the API; the Python example after it runs on the demo file it wrote.
#   scripts/check-readme.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "check-readme: $*" >&2; exit 1; }

# The set-up section's shell blocks, in order.
setup=$(awk '/^## Set-up on a fresh machine/{on=1; next} /^## /{on=0} on' README.md |
  awk '/^```sh/{b=1; next} /^```/{b=0} b')
[ "$setup" = $'bash scripts/run.sh [FILE.tqv]\nbash scripts/test.sh' ] ||
  fail "the set-up section must keep exactly the main command and the test command, found: $setup"

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -- -"$server" 2>/dev/null || kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The main command without a display, from no demo file: its own process group, so that the
# server it leaves running is stopped with it.
rm -f build/demo.tqv
setsid env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run.sh >"$work/out" 2>"$work/err" &
server=$!
address=""
for _ in $(seq 1 600); do
  address=$(grep -m1 -E '^http://127\.0\.0\.1:[0-9]+/res/index\.html\?key=' "$work/out" || true)
  [ -n "$address" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/out" "$work/err" >&2; fail "the main command ended before serving"; }
  sleep 0.5
done
[ -n "$address" ] || { cat "$work/out" "$work/err" >&2; fail "no address printed within 300 s"; }
[ -f build/demo.tqv ] || fail "the main command wrote no demo file"
grep -q 'Ctrl+C stops' "$work/err" || fail "the main command does not say how to stop it: $(cat "$work/err")"
grep -q 'demo.tqv' "$work/out" || fail "no summary of the demo file before the address"

# The printed address opens the page; the key it carries opens the API; the bare root leads there.
code=$(curl -s -o "$work/page" -w '%{http_code}' "$address")
[ "$code" = 200 ] && grep -q '<title>' "$work/page" || fail "the page at $address answered $code"
base=${address%%/res/*}
key=${address##*key=}
code=$(curl -s -o "$work/info" -w '%{http_code}' -H "X-TQV-Key: $key" "$base/api/v1/image_info?doc_id=readme")
[ "$code" = 200 ] && grep -q '"filename"' "$work/info" || fail "image_info answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/")
[ "$code" = 302 ] || [ "$code" = 303 ] || [ "$code" = 307 ] || fail "the server's root answered $code instead of leading to the page"
kill -- -"$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""

# The Python examples, as the README writes them, after the main command.
awk '/^The build also makes the Python package/{on=1} on && /^```sh/{b=1; next} b && /^```/{exit} b' README.md >"$work/python.sh"
grep -q 'import tqvfile' "$work/python.sh" || fail "the README's Python example was not found"
bash -e "$work/python.sh" >"$work/python.out" 2>&1 || { cat "$work/python.out" >&2; fail "the README's Python example failed"; }
grep -q "'T': 3" "$work/python.out" || { cat "$work/python.out" >&2; fail "the Python example did not print the demo's sizes"; }
echo "check-readme: the set-up commands, the address the main command prints and the Python example work"

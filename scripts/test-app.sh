#!/usr/bin/env bash
# The desktop application's checks, after the normal build of BUILD (default: build):
#   1. builds the Debian package with CPack and checks its contents and dependencies;
#   2. unpacks it into a scratch root (dpkg -x) and starts the installed tqv-serve there: the
#      installed page must be the one served;
#   3. runs the window tests (tests/app/window_test.py) on the installed tqv-viewer under Xvfb,
#      driven through WebKitWebDriver and xdotool.
# Exits non-zero on any failure.
#   scripts/test-app.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ -d "$BUILD" ] || { echo "test-app: no build folder $BUILD" >&2; exit 1; }
ROOT=$(pwd)

fail() { echo "test-app: FAIL: $*" >&2; exit 1; }

cmake --build "$BUILD" --target tqv-viewer tqv-serve tqv

echo "-- package"
rm -f "$BUILD"/tqv-viewer_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/tqv-viewer_*_amd64.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || fail "cpack wrote no tqv-viewer_<version>_amd64.deb"
echo "$(basename "$DEB"): $(du -k "$DEB" | cut -f1) KiB"

CONTENTS=$(dpkg-deb -c "$DEB" | awk '{print $NF}')
for f in ./usr/bin/tqv-viewer ./usr/bin/tqv-serve ./usr/bin/tqv \
         ./usr/share/tqv-viewer/res/index.html ./usr/share/tqv-viewer/res/help.html \
         ./usr/share/tqv-viewer/res/kel_express/OrvImageInfoView.html ./usr/share/tqv-viewer/res/js/bridge.js \
         ./usr/share/applications/tqv-viewer.desktop ./usr/share/mime/packages/tqv-viewer.xml \
         ./usr/share/icons/hicolor/scalable/apps/tqv-viewer.svg; do
  grep -qxF "$f" <<<"$CONTENTS" || fail "package lacks $f"
done
# Every file of the source tree's page is installed.
(cd res && find . -type f | sed 's|^\./|./usr/share/tqv-viewer/res/|') | while read -r f; do
  grep -qxF "$f" <<<"$CONTENTS" || fail "package lacks page file $f"
done
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libturbojpeg0 libspng0; do
  grep -q "$lib" <<<"$DEPENDS" || fail "Depends lacks $lib (computed: $DEPENDS)"
done
[ "$(dpkg-deb -f "$DEB" Package)" = tqv-viewer ] || fail "package name"

SCRATCH=$(mktemp -d /tmp/tqv-app-test.XXXXXX)
SERVE_PID=""
cleanup() {
  if [ -n "$SERVE_PID" ]; then kill "$SERVE_PID" 2>/dev/null || true; wait "$SERVE_PID" 2>/dev/null || true; fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
dpkg -x "$DEB" "$SCRATCH/root"
U="$SCRATCH/root/usr"

grep -qx 'MimeType=application/x-tqv;' "$U/share/applications/tqv-viewer.desktop" || fail "desktop entry MIME type"
grep -qx 'Name=TQV Viewer' "$U/share/applications/tqv-viewer.desktop" || fail "desktop entry name"
grep -qx 'Exec=tqv-viewer %f' "$U/share/applications/tqv-viewer.desktop" || fail "desktop entry command"
python3 - "$U/share/mime/packages/tqv-viewer.xml" "$U/share/icons/hicolor/scalable/apps/tqv-viewer.svg" <<'PY' || fail "MIME type or icon"
import sys, xml.etree.ElementTree as ET
ns = "{http://www.freedesktop.org/standards/shared-mime-info}"
t = ET.parse(sys.argv[1]).getroot().find(ns + "mime-type")
assert t.get("type") == "application/x-tqv" and t.find(ns + "glob").get("pattern") == "*.tqv"
assert ET.parse(sys.argv[2]).getroot().tag.endswith("svg")
PY

echo "-- installed layout"
"$U/bin/tqv" demo --width 256 --height 256 --frames-t 2 --planes-z 3 "$SCRATCH/demo.tqv" >/dev/null
# A file only the installed page folder has: served only if that folder is the one found.
PROBE="probe-$$.txt"
echo "installed page folder" >"$U/share/tqv-viewer/res/$PROBE"
(cd "$SCRATCH" && exec "$U/bin/tqv-serve" "$SCRATCH/demo.tqv" >"$SCRATCH/serve.out" 2>"$SCRATCH/serve.err") &
SERVE_PID=$!
python3 - "$SCRATCH/serve.out" "$PROBE" "$U/share/tqv-viewer/res/index.html" <<'PY' || { cat "$SCRATCH/serve.err" >&2; fail "installed tqv-serve"; }
import sys, time, urllib.request
out, probe, index = sys.argv[1:4]
base = ""
for _ in range(100):
    lines = open(out).read().splitlines()
    page = lines[0].strip() if len(lines) > 1 else ""  # the page's address with the key, then the base
    if page:
        break
    time.sleep(0.1)
base, _, key = page.partition("/res/index.html?key=")
assert base.startswith("http://127.0.0.1:") and key and lines[1] == base, lines
get = lambda p: urllib.request.urlopen(urllib.request.Request(base + p, headers={"X-TQV-Key": key}), timeout=10).read()
assert get("/res/index.html") == open(index, "rb").read()
assert get("/res/" + probe) == b"installed page folder\n"
meta = get("/api/v1/image_metadata?doc_id=x")
assert b'"width":256' in meta, meta[:200]
print("installed tqv-serve at", base, "serves the installed page and the file")
PY
kill "$SERVE_PID"; wait "$SERVE_PID" 2>/dev/null || true; SERVE_PID=""
rm -f "$U/share/tqv-viewer/res/$PROBE"

# The Python package, installed for the system's python3, reads the file the installed tool wrote.
grep -q python3-numpy <<<"$DEPENDS" || fail "Depends lacks python3-numpy (computed: $DEPENDS)"
PYTHONPATH="$U/lib/python3/dist-packages" /usr/bin/python3 - "$SCRATCH/demo.tqv" "$U" <<'PY' || fail "installed Python package"
import sys
import tqvfile
assert tqvfile.__file__.startswith(sys.argv[2] + "/lib/python3/dist-packages/tqvfile/"), tqvfile.__file__
with tqvfile.open(sys.argv[1]) as f:
    assert f.sizes == {"T": 2, "Z": 3, "Y": 256, "X": 256, "C": 3}, f.sizes
    assert f.frame(t=1, z=2).shape == (256, 256, 3)
print("installed tqvfile package reads the file")
PY

echo "-- window tests (installed tqv-viewer under Xvfb)"
xvfb-run -a -s "-screen 0 1600x1000x24" \
  python3 "$ROOT/tests/app/window_test.py" --viewer "$U/bin/tqv-viewer" --tqv "$U/bin/tqv"

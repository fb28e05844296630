#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with, and the npm
# packages of the browser tests (from the committed lockfile; Node comes with the machine).
# Non-interactive and idempotent: apt-get update runs only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  zlib1g-dev libturbojpeg0-dev libspng-dev libpugixml-dev nlohmann-json3-dev libssl-dev
  libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  wrk ccache
  # desktop shell and its package
  libgtk-3-dev libwebkit2gtk-4.1-dev libinih-dev dpkg-dev fakeroot file
  # browser tests of the page, and the real window under a virtual display
  chromium fonts-dejavu-core xvfb xauth webkit2gtk-driver xdotool
  # the Python package (pybind11 module) and its tests: numpy, dask, distributed, xarray, pytest
  python3-dev python3-pybind11 python3-numpy python3-dask python3-distributed python3-xarray python3-pytest
  # OME-TIFF export, and its tests and benchmark reading the files back
  libtiff-dev python3-tifffile
  # object tables as data frames, and the reference measurement their tests compare with
  python3-pandas python3-skimage
  # annotations: ImageJ ROI sets are zip archives
  libzip-dev
  # OME-Zarr export (Blosc chunks), and its tests: the schemas and zarr-python reading it back
  libblosc-dev python3-zarr python3-jsonschema python3-xmlschema
  # movies: FFmpeg's libraries and FreeType for the overlays' text; ffprobe and ffmpeg, and PIL,
  # read them back in the tests
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libfreetype-dev ffmpeg python3-pil
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's test tools and libraries, exactly as the lockfile pins them.
if [ "${TQV_SKIP_NPM:-0}" != 1 ] && [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi

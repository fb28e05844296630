#!/usr/bin/env bash
# Fails when a C++ file of the repository is not formatted as clang-format 14 formats it with the
# repository's .clang-format, naming each place. Checks only files git tracks, so build folders
# and generated files never count; takes a few seconds.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$CLANG_FORMAT" >/dev/null || CLANG_FORMAT=clang-format
if ! "$CLANG_FORMAT" --version | grep -q 'version 14\.'; then
  echo "check-format: clang-format 14 is needed (found: $("$CLANG_FORMAT" --version))" >&2
  exit 1
fi

mapfile -d '' FILES < <(git ls-files -z -- '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  "$CLANG_FORMAT" -i "${FILES[@]}"
  exit 0
fi
if ! "$CLANG_FORMAT" --dry-run -Werror "${FILES[@]}"; then
  echo "check-format: C++ files above are not formatted; run 'bash scripts/check-format.sh --fix' and commit" >&2
  exit 1
fi

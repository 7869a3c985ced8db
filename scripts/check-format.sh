#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format-14 makes of it
# with the repository's .clang-format, and names the files.
#
#   scripts/check-format.sh          # check
#   scripts/check-format.sh --fix    # rewrite the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."
cf=$(command -v clang-format-14 || true)
[ -n "$cf" ] || { echo "check-format: clang-format-14 not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
# One run over every file: each difference is reported as "FILE:LINE:COL: error: ...".
mapfile -t bad < <("$cf" --dry-run --Werror "${files[@]}" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if ((${#bad[@]})); then
  if [ "${1:-}" = --fix ]; then
    "$cf" -i "${bad[@]}"
    printf 'check-format: formatted %s\n' "${bad[@]}"
    exit 0
  fi
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"

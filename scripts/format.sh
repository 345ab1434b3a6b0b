#!/usr/bin/env bash
# Applies the project's layout (.clang-format) to the given files, or checks it.
#   scripts/format.sh FILE...            rewrite the files in place
#   scripts/format.sh --check FILE...    list the files that differ; status 1 if any
#   scripts/format.sh [--check] --changed [BASE]
#                                        the C++ files changed since BASE (default main)
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ "${1:-}" = "--changed" ]; then
  base=${2:-main}
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- \
    '*.cpp' '*.h' '*.cc' '*.inc')
else
  files=("$@")
fi
if [ "${#files[@]}" = 0 ]; then
  echo "usage: scripts/format.sh [--check] FILE... | [--check] --changed [BASE]" >&2
  exit 2
fi
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "format: clang-format not found (apt-get install clang-format-14)" >&2
  exit 2
fi
if [ "$check" = 0 ]; then
  exec "$tool" -i --style=file "${files[@]}"
fi
status=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file "$f" | cmp -s "$f" -; then
    echo "$f"
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh release|test [ninja targets...]
#   release -> build/release (-O2; what runs and what benchmarks measure)
#   test    -> build/test    (AddressSanitizer + UndefinedBehaviorSanitizer; what CI tests)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) type=Release ;;
  test) type=Sanitize ;;
  *) echo "usage: scripts/build.sh release|test [targets...]" >&2; exit 2 ;;
esac
dir=build/$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
ninja -C "$dir" "$@"

#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer configuration and runs every test.
# Run as root: the "net" tests create network namespaces, TUN devices and routes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
start=$(date +%s)
bash scripts/build.sh test
echo "test: build took $(( $(date +%s) - start )) s"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
labels="unit|net|peer"
if [ "$(id -u)" != 0 ]; then
  echo "test: not root, running only the unit tests" >&2
  labels="unit"
fi
cd build/test
# One test is known to flake under heavy parallel load: a LeakSanitizer report of test-server
# frames at the exit of vless_outbound_test, about 2 runs in 100. When it is the only failure it
# runs once more (its first failure stays in the output); any other failure fails the run.
if ! ctest --output-on-failure --no-tests=error -L "$labels" -j "$(nproc)"; then
  failed=$(sed 's/^[0-9]*://' Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
  if [ "$failed" != "vless_outbound_test" ]; then
    exit 1
  fi
  echo "test: vless_outbound_test failed alone; running it once more"
  ctest --output-on-failure -R '^vless_outbound_test$'
fi

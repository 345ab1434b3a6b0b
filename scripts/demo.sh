#!/usr/bin/env bash
# The main job on this machine: builds the release configuration and runs what exists end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
echo "demo: built build/release; the core's shared types are in place."
if [ -x build/release/bench/pipe_bench ]; then
  echo "demo: moving payload through the core's pipe and copy loop:"
  build/release/bench/pipe_bench --quick
fi

#!/usr/bin/env bash
# Configures and builds the libFuzzer targets with clang 14 in build/fuzz. The targets and what
# they link are listed once, in fuzz/CMakeLists.txt.
#   fuzz/build.sh            build every target
#   fuzz/build.sh NAME...    build the named targets
# Jobs: KH_FUZZ_JOBS (default 3). Run one: build/fuzz/fuzz/NAME fuzz/corpus/NAME -max_total_time=60
# Run all for a while: fuzz/campaign.sh SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz
if [[ ! -f "$out/build.ninja" ]]; then
  CC=${CC_FUZZ:-clang-14} CXX=${CXX_FUZZ:-clang++-14} \
    cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  cmake "$out" >/dev/null  # refreshes targets.txt
  mapfile -t targets < <(cut -d' ' -f1 "$out/fuzz/targets.txt")
fi
ninja -C "$out" -j "${KH_FUZZ_JOBS:-3}" "${targets[@]}"

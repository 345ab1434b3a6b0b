#!/usr/bin/env bash
# A timed fuzzing campaign over every target of the clang build (fuzz/build.sh builds them).
#   fuzz/campaign.sh SECONDS [JOBS] [NAME...]
# Runs each target for SECONDS, JOBS targets at a time (default 4), each with the input size
# limit from build/fuzz/fuzz/targets.txt, starting from a copy of its seeds (the repository's
# corpus stays small). Afterwards it prints one line per target: the real duration, executions,
# coverage (cov and ft of libFuzzer's last status line), corpus size and findings. Logs, grown
# corpora and crash inputs stay in build/fuzz/campaign/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/campaign.sh SECONDS [JOBS] [NAME...]}
jobs=${2:-4}
shift $(($# >= 2 ? 2 : 1))
list=build/fuzz/fuzz/targets.txt
[[ -f "$list" ]] || { echo "campaign: $list missing; run fuzz/build.sh first" >&2; exit 2; }
root=build/fuzz/campaign
mkdir -p "$root"

while read -r name max_len corpus; do
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  [[ -x "build/fuzz/fuzz/$name" ]] || { echo "campaign: $name not built, skipped" >&2; continue; }
  printf '%s %s %s\n' "$name" "$max_len" "$corpus"
done <"$list" >"$root/plan.txt"
mapfile -t names < <(cut -d' ' -f1 "$root/plan.txt")

run_one() {
  local name=$1 max_len=$2 corpus=$3 dir=$root/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -r "$corpus"/. "$dir/corpus/" 2>/dev/null || true
  local start end
  start=$(date +%s)
  # A finding ends that target's run early; its input is in findings/ (the real duration shows it).
  nice -n 10 "build/fuzz/fuzz/$name" "$dir/corpus" -max_len="$max_len" -max_total_time="$seconds" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    >"$dir/log" 2>&1 || true
  end=$(date +%s)
  echo $((end - start)) >"$dir/seconds"
}
export -f run_one
export root seconds
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$root/plan.txt"

printf '%-24s %8s %12s %8s %8s %8s %8s\n' target seconds execs cov ft corpus findings
for name in "${names[@]}"; do
  dir=$root/$name
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | tail -1)
  status=$(grep -E '^#[0-9]+' "$dir/log" | grep ' cov: ' | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  [[ -n "$execs" ]] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$status")
  files=$(find "$dir/corpus" -type f | wc -l)
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-24s %8s %12s %8s %8s %8s %8s\n' "$name" "$(cat "$dir/seconds" 2>/dev/null || echo '?')" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$files" "$findings"
done

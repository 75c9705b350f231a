#!/usr/bin/env bash
# What the simulated boards' state file costs mirdaned: BM_DaemonSwitches (50 clients switching
# outputs, 200 each) without a state file and with one, in turn, REPETITIONS times; prints each
# pair's throughputs and the ratio with/without, then the ratios' min, median and max.
#   bash scripts/bench-state-file.sh [PROGRAM [REPETITIONS]]
# PROGRAM defaults to build/bench/bench/daemon/mirdaned_load_bench (built by the bench preset).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/bench/daemon/mirdaned_load_bench}
repetitions=${2:-9}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

throughput() {  # requests per second of one run
  "$program" --benchmark_filter=BM_DaemonSwitches --benchmark_format=json "$@" 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])'
}

ratios=()
for ((i = 1; i <= repetitions; i++)); do
  rm -f "$folder/state"
  without=$(throughput)
  with=$(throughput --state-file="$folder/state")
  ratio=$(python3 -c "print(f'{$with / $without:.3f}')")
  ratios+=("$ratio")
  printf 'run %d: without %.0f/s, with %.0f/s, ratio %s\n' "$i" "$without" "$with" "$ratio"
done
python3 -c '
import statistics, sys
r = [float(x) for x in sys.argv[1:]]
print(f"ratio with/without: min {min(r):.3f}, median {statistics.median(r):.3f}, max {max(r):.3f}")
' "${ratios[@]}"

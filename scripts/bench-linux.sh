#!/usr/bin/env bash
# The Linux exchange benchmark, under the umockdev preload: libmirdane.so's writeRelayOutput
# against a bare write, poll, read loop and against hidapi, and openMirdane against hidapi's
# enumeration and open, on the same faked board. Extra arguments go to the program.
#   bash scripts/bench-linux.sh                               medians of 9 repetitions, interleaved
#   bash scripts/bench-linux.sh --benchmark_min_time=0.001    a few iterations, to show it still runs
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

cmake --preset bench >/dev/null
cmake --build --preset bench --target mirdane_linux_exchange_cost

arguments=("$@")
if [ ${#arguments[@]} -eq 0 ]; then
  # The loops' repetitions in random order, so that a change in the machine's load falls on all.
  arguments=(--benchmark_repetitions=9 --benchmark_report_aggregates_only=true
    --benchmark_enable_random_interleaving=true)
fi
LD_PRELOAD=libumockdev-preload.so.0 build/bench/bench/linux/mirdane_linux_exchange_cost \
  "${arguments[@]}"

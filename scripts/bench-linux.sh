#!/usr/bin/env bash
# The Linux exchange benchmark, under the umockdev preload: libmirdane.so's writeRelayOutput
# against bare write, poll, read loops and against hidapi, and openMirdane against hidapi's
# enumeration and open, on the same faked board. Extra arguments go to the program.
#   bash scripts/bench-linux.sh                               medians of 25 repetitions, interleaved
#   bash scripts/bench-linux.sh --benchmark_min_time=0.001    a few iterations, to show it still runs
#   bash scripts/bench-linux.sh --syscalls                    system calls per exchange of each
#                                                             loop on an open channel, under strace
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
source scripts/run-benchmark.sh
require_packages "${NATIVE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

cmake --preset bench >/dev/null
cmake --build --preset bench --target mirdane_linux_exchange_cost
program=build/bench/bench/linux/mirdane_linux_exchange_cost
export LD_PRELOAD=libumockdev-preload.so.0

if [ "${1:-}" = "--syscalls" ]; then
  trace=build/bench/exchange_syscalls.trace
  for loop in "bare write+poll+read" "bare poll(0)+write+poll+read" "writeRelayOutput" \
    "hidapi write+read_timeout"; do
    echo "$loop: system calls per exchange, made by the thread that runs the loop"
    strace -f -o "$trace" "$program" --benchmark_min_time=0.2 \
      --benchmark_filter="^$(printf '%s' "$loop" | sed 's/[+()]/\\&/g')/" >"$trace.out" 2>&1 ||
      { cat "$trace.out"; exit 1; }
    awk -f bench/linux/count_syscalls.awk "$trace" | sort
  done
  exit 0
fi

arguments=("$@")
if [ ${#arguments[@]} -eq 0 ]; then
  # The loops' repetitions in random order, so that a change in the machine's load falls on all.
  arguments=(--benchmark_repetitions=25 --benchmark_min_time=0.2
    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true)
fi
run_benchmark "$program" "${arguments[@]}"

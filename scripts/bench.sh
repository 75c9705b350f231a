#!/usr/bin/env bash
# Builds the benchmark programs in Release (the bench preset) and runs them: the library's own
# cost over the lean platform, a command on the simulated platform against the number of
# interfaces it lists, mirdaned under 50 clients' load and its MQTT round trip, and the Linux
# exchange through libmirdane.so (scripts/bench-linux.sh).
# Extra arguments go to every program.
#   bash scripts/bench.sh                                  full runs, medians of 5 repetitions
#   bash scripts/bench.sh --benchmark_min_time=0.001       a few iterations, to show they still run
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
source scripts/run-benchmark.sh
require_packages "${NATIVE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${DAEMON_PACKAGES[@]}" \
  "${MQTT_PACKAGES[@]}"

cmake --preset bench >/dev/null
cmake --build --preset bench

arguments=("$@")
if [ ${#arguments[@]} -eq 0 ]; then
  arguments=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi
for program in mirdane_core_bench mirdane_sim_bench daemon/mirdaned_load_bench \
  mqtt/mirdaned_mqtt_bench; do
  # mirdaned's benchmarks are built with mirdaned, the MQTT one only with libmosquitto.
  [ -x "build/bench/bench/$program" ] || [ "${program%%/*}" = "$program" ] || continue
  run_benchmark "build/bench/bench/$program" "${arguments[@]}"
done
bash scripts/bench-linux.sh "$@"

#!/usr/bin/env bash
# Two builds of mirdaned over MQTT in one session: runs of mirdaned_mqtt_bench alternating between
# them (which goes first alternates too), each run one repetition of the set round trip, the
# broker's own and a bare relay client's, and prints each build's p50s and its set p50 over the
# broker's and over the relay's of the same run: min / median / max over the runs.
#   bash bench/mqtt/compare.sh OLD_MIRDANED NEW_MIRDANED [RUNS, default 7]
# Each MIRDANED is a mirdaned program inside a build tree (it loads ../lib/libmirdane-sim.so.1).
set -euo pipefail
cd "$(dirname "$0")/../.."
old=$1 new=$2 runs=${3:-7}
bench=build/bench/bench/mqtt/mirdaned_mqtt_bench
[ -x "$bench" ] || { echo "build the bench preset first: $bench is missing" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((i = 0; i < runs; i++)); do
  order=(old new)
  ((i % 2)) && order=(new old)
  for build in "${order[@]}"; do
    program=$old
    [ "$build" = new ] && program=$new
    "$bench" --mirdaned="$program" --benchmark_format=json 2>/dev/null >"$out/$build-$i.json"
  done
done
python3 - "$out" "$runs" <<'PY'
import json, statistics, sys
folder, runs = sys.argv[1], int(sys.argv[2])
def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"
for build in ("old", "new"):
    seen = {"set": [], "broker": [], "relay": [], "set/broker": [], "set/relay": []}
    for i in range(runs):
        with open(f"{folder}/{build}-{i}.json") as f:
            rows = {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}
        s, b, r = rows["BM_MqttSetRoundTrip"], rows["BM_BrokerRoundTrip"], rows["BM_RelayRoundTrip"]
        for row in (s, b, r):
            if row.get("error_occurred"):
                sys.exit(f"{build} run {i}: {row['name']}: {row.get('error_message')}")
        if s["retained_mismatches"] != 0:
            sys.exit(f"{build} run {i}: the retained states differ from the last commands")
        seen["set"].append(s["p50_us"])
        seen["broker"].append(b["p50_us"])
        seen["relay"].append(r["p50_us"])
        seen["set/broker"].append(s["p50_us"] / b["p50_us"])
        seen["set/relay"].append(s["p50_us"] / r["p50_us"])
    print(f"{build} (min / median / max of {runs} runs):")
    for name, values in seen.items():
        print(f"  {name:10} {spread(values)}" + ("" if "/" in name else " us (p50)"))
PY

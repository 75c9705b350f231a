#!/usr/bin/env bash
# What the relay rules and the audit trail cost mirdaned: the same build with no configuration
# file and with one that puts every rule on the outputs the benchmarks switch (names, a longest
# on-time, start and stop states, an interlock, a locked output, an operate token limited to
# those outputs, the audit trail in a state directory), interleaved, REPETITIONS times; prints
# the ratios (rules / none) with their min, median and max. The daemons' logs (every audited
# change is a line) go to a file, as under the journal.
#   bash scripts/bench-rules.sh [PROGRAM [REPETITIONS]]
# PROGRAM defaults to build/bench/bench/daemon/mirdaned_load_bench (built by the bench preset).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/bench/daemon/mirdaned_load_bench}
repetitions=${2:-9}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
printf '%s\n' "$token" >"$folder/bench.token"
chmod 600 "$folder/bench.token"
# BM_DaemonSwitches' 50 clients switch the first 50 outputs in address order (0:1/1 to 1:3/7);
# the one-client switch is 1:3/1, interlocked with 1:3/8, which stays off and locked.
python3 - "$folder" <<'PY'
import sys
folder = sys.argv[1]
outputs = [(s, b, n) for s in (0, 1) for b in range(1, 6) for n in range(1, 6 if s == 0 else 10)]
lines = []
for s, b, n in outputs[:50]:
    lines += [f'[boards."{s}:{b}".outputs.{n}]', f'name = "out-{s}-{b}-{n}"', 'max_on = "1h"',
              'start = "restore"', 'stop = "off"', ""]
lines += ['[boards."1:3".outputs.8]', "locked = true", "",
          "[[interlock]]", 'outputs = ["1:3/1", "1:3/8"]', 'mode = "refuse"', "",
          "[[token]]", 'name = "bench"', f'file = "{folder}/bench.token"', 'role = "operate"',
          "outputs = [" + ", ".join(f'"{s}:{b}/{n}"' for s, b, n in outputs[:50]) + "]"]
open(f"{folder}/rules.toml", "w").write("\n".join(lines) + "\n")
PY

"$program" --rules-config="$folder/rules.toml" --rules-token="$token" \
  --benchmark_filter='BM_DaemonSwitches|BM_DaemonOneClient' \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$folder/rules.json" --benchmark_out_format=json >/dev/null 2>"$folder/log" ||
  { tail -20 "$folder/log"; exit 1; }
python3 bench/daemon/ratios.py "$folder/rules.json" | grep -E 'rules|audited'

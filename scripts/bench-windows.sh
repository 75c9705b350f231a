#!/usr/bin/env bash
# The Windows exchange benchmark under Wine: mirdane.dll's writeRelayOutput against bare
# overlapped loops on the same pipe board, then the wineserver requests each loop makes per
# exchange, counted in a +server trace.
#   bash scripts/bench-windows.sh            21 repetitions of 1000 exchanges, 1000 traced
#   bash scripts/bench-windows.sh --quick    a few exchanges of each, to show it still runs
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
source scripts/wine-session.sh
require_packages "${WINDOWS_PACKAGES[@]}"

timing=(21 1000)
traced=1000
if [ "${1:-}" = "--quick" ]; then
  timing=(1 20)
  traced=20
fi

cmake --preset windows >/dev/null
cmake --build --preset windows --target mirdane_exchange_cost

program_dir=build/windows/bin/substitute
start_wine_session "$PWD/build/windows/bench-wineprefix"
export WINEDLLOVERRIDES=setupapi=n,b
# Through a pipe: on a terminal Wine's console would redraw the output with cursor sequences.
(cd "$program_dir" && "$wine_dir/wine64" ./mirdane_exchange_cost.exe "${timing[@]}" </dev/null | cat)

# The server writes the trace, so it must be started afresh with +server: stop the persistent
# one, let the program start its own, and stop that one too once the program has ended.
stop_wine
trace="$PWD/build/windows/exchange_cost.trace"
(cd "$program_dir" &&
  WINEDEBUG=+server "$wine_dir/wine64" ./mirdane_exchange_cost.exe --mark "$traced" \
    </dev/null >"$trace" 2>&1)
stop_wine
echo "wineserver requests per exchange, made by the thread that runs the loop:"
awk -f bench/windows/count_requests.awk "$trace"

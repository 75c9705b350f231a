#!/usr/bin/env bash
# Builds the command-line program and the daemon (the README's quick starts run both from
# build/dev/bin), then runs a short session against the simulated boards: list them, switch one
# output, set all outputs of a nine-output board, and read both back. No state file: the boards
# start off, whatever earlier runs switched.
#
# The daemon's packages (Boost, OpenSSL, libmosquitto, curl and Debian's broker for its quick
# starts) are installed with the program's when run as root; otherwise, when they are missing,
# their apt-get line is printed and only the program is built.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}"
daemon=yes
require_packages "${DAEMON_PACKAGES[@]}" "${MQTT_PACKAGES[@]}" ||
  { daemon=no; echo "(mirdaned is not built: its packages are missing)" >&2; }
cmake --preset dev >/dev/null
targets=(mirdane-cli)
built="build/dev/bin/mirdane"
# Configure adds mirdaned's folder only when Boost was found.
if [ "$daemon" = yes ] && [ -d build/dev/tools/mirdaned ]; then
  targets+=(mirdaned)
  built+=" build/dev/bin/mirdaned"
fi
cmake --build --preset dev --target "${targets[@]}" >/dev/null
echo "built $built"
set -x
MIRDANE_SIM_STATE='' build/dev/bin/mirdane --simulate list \
  set 0:1 3 on \
  set-all 1:2 1 0 1 0 1 0 1 0 1 \
  get 0:1 \
  get 1:2

#!/usr/bin/env bash
# Builds the command-line program and the daemon (the README's quick starts run both from
# build/dev/bin), then runs a short session against the simulated boards: list them, switch one
# output, set all outputs of a nine-output board, and read both back. No state file: the boards
# start off, whatever earlier runs switched.
#
# The daemon's packages (Boost, OpenSSL, libmosquitto, and curl and Debian's broker for its quick
# starts) are installed with the program's when run as root; otherwise their apt-get line is
# printed, and the daemon is built as far as what is there allows (configure leaves it out without
# Boost, and its MQTT bridge without libmosquitto).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}"
require_packages "${DAEMON_PACKAGES[@]}" "${MQTT_PACKAGES[@]}" ||
  echo "(without them mirdaned, or its MQTT bridge, is left out)" >&2
# A tree configured before libmosquitto was installed keeps the bridge off in its cache.
mqtt=()
if pkg-config --exists libmosquitto 2>/dev/null; then mqtt=(-DMIRDANE_BUILD_MQTT=ON); fi
cmake --preset dev "${mqtt[@]}" >/dev/null
targets=(mirdane-cli)
built="build/dev/bin/mirdane"
# Configure adds mirdaned's folder only when Boost was found.
if [ -d build/dev/tools/mirdaned ]; then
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

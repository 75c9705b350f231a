#!/usr/bin/env bash
# Builds the command-line program and runs a short session against the simulated boards:
# list them, switch one output, set all outputs of a nine-output board, and read both back. No state
# file: the boards start off, whatever earlier runs switched.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}"
cmake --preset dev >/dev/null
cmake --build --preset dev --target mirdane-cli >/dev/null
set -x
MIRDANE_SIM_STATE= build/dev/bin/mirdane --simulate list \
  set 0:1 3 on \
  set-all 1:2 1 0 1 0 1 0 1 0 1 \
  get 0:1 \
  get 1:2

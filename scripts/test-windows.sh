#!/usr/bin/env bash
# Cross-builds mirdane.dll with mingw-w64 and runs its tests under Wine, headless, in a fresh
# Wine prefix inside the build folder. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
source scripts/wine-session.sh
require_packages "${WINDOWS_PACKAGES[@]}"

cmake --preset windows
cmake --build --preset windows

start_wine_session "$PWD/build/windows/wineprefix"
status=0
ctest --preset windows --timeout 120 </dev/null || status=$?
exit "$status"

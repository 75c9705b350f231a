#!/usr/bin/env bash
# Cross-builds mirdane.dll with mingw-w64 and runs its tests under Wine, headless, in a fresh
# Wine prefix inside the build folder. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 \
  googletest libcli11-dev

build=build/windows
cmake --preset windows
cmake --build --preset windows

wine_dir=/usr/lib/wine
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# A server still running on an old prefix would outlive its deleted folder: stop it first.
[ -d "$WINEPREFIX" ] && "$wine_dir/wineserver64" -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

stop_wine() { "$wine_dir/wineserver64" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# A persistent server and a prepared prefix before the first test: otherwise each test program
# would start its own and the first ones would spend their time setting the prefix up.
"$wine_dir/wineserver64" -p
# No Mono or Gecko: nothing here needs them, and their installers would ask.
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine_dir/wine64" wineboot --init </dev/null \
  >"$build/wineboot.log" 2>&1

status=0
ctest --preset windows --timeout 120 </dev/null || status=$?
exit "$status"

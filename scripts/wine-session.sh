# Sourced by the scripts that run Windows programs: start_wine_session PREFIX makes a fresh,
# headless Wine prefix with a persistent server, stopped again when the script exits.
wine_dir=/usr/lib/wine

stop_wine() { "$wine_dir/wineserver64" -k >/dev/null 2>&1 || true; }

start_wine_session() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  # A server still running on an old prefix would outlive its deleted folder: stop it first.
  [ -d "$WINEPREFIX" ] && stop_wine
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  trap stop_wine EXIT
  # A persistent server and a prepared prefix before the first program: otherwise each program
  # would start its own and the first ones would spend their time setting the prefix up.
  "$wine_dir/wineserver64" -p
  # No Mono or Gecko: nothing here needs them, and their installers would ask.
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine_dir/wine64" wineboot --init </dev/null \
    >"$WINEPREFIX.wineboot.log" 2>&1
}

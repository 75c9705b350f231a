#!/bin/bash
# Runs mirdaned.exe under Wine as the daemon's HTTP tests run mirdaned: WINE and MIRDANED_EXE name
# the two, the arguments are the daemon's. SIGTERM and SIGINT reach it as Ctrl-C (Wine turns
# SIGINT into the console's Ctrl-C event; Windows has no SIGTERM), and its exit status is ours.
"$WINE" "$MIRDANED_EXE" "$@" &
daemon=$!
trap 'kill -INT "$daemon"' TERM INT
status=0
# A trapped signal ends `wait` early: wait again until the daemon itself has ended.
while kill -0 "$daemon" 2>/dev/null; do
  wait "$daemon"
  status=$?
done
exit "$status"

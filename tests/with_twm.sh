#!/bin/sh
# Runs a command on the current display under twm, a window manager that frames windows
# without announcing the frame's size. Without twm the test is skipped (exit code 77).
command -v twm >/dev/null 2>&1 || { echo "twm is not installed"; exit 77; }
rc=$(mktemp)
# Windows go where the program asks, without waiting for a click to place them.
printf 'RandomPlacement\nUsePPosition "on"\nNoGrabServer\n' >"$rc"
LC_ALL=C LANG=C twm -f "$rc" >/dev/null 2>&1 &
wm=$!
sleep 1
"$@"
status=$?
kill "$wm" 2>/dev/null
rm -f "$rc"
exit $status

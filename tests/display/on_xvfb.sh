#!/usr/bin/env bash
# Runs a command (a test binary and its arguments) on an X display of its own
# (Xvfb, Qt's xcb platform), for the cases that must also pass where windows
# are real. Every wait is bounded. Exits 77 (skipped) without Xvfb.
# Usage: on_xvfb.sh COMMAND [ARGUMENTS...]
set -euo pipefail
test=$1
shift
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait; rm -rf "$work"' EXIT
for ((i = 0; i < 100; i++)); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
[[ -s $work/display ]] || { echo "FAILED: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

export DISPLAY=:$(cat "$work/display")
export QT_QPA_PLATFORM=xcb
# A desktop has a session bus, which Qt's xcb platform looks for; without one
# the failed connection's memory stays behind and the leak check fails the run.
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
timeout 150 "${session[@]}" "$test" "$@"

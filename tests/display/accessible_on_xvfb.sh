#!/usr/bin/env bash
# The log view's accessibility tests on a real X display with a session's accessibility
# bus, where Qt's AT-SPI bridge is on and every change the view reports goes out: the
# part the offscreen run has to skip. Every wait is bounded.
# Usage: accessible_on_xvfb.sh TEST_BINARY. Exits 77 (skipped) when a tool is missing.
set -euo pipefail
test=$1
launcher=/usr/libexec/at-spi-bus-launcher
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[[ -x $launcher ]] || { echo "skipped: at-spi2-core is not installed"; exit 77; }

# An X display of its own, as every display test has; the accessibility bus inside it.
exec bash "$(dirname "$0")/on_xvfb.sh" env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QUILL_ACCESSIBILITY_BUS=1 \
  dbus-run-session -- bash -c '
  "$1" --launch-immediately >/dev/null 2>&1 &
  bus=$!
  rc=0
  "$2" || rc=$?
  kill $bus 2>/dev/null || true
  exit $rc' _ "$launcher" "$test"

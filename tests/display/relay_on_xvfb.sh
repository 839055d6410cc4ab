#!/usr/bin/env bash
# The built program on a real X display (its own Xvfb, Qt's xcb platform), used with the
# keyboard as a person would: type the local port and the destination, a local HTTP server,
# press Listen with the space bar, fetch a page through the relay, then copy the log with
# the popup menu's "&Copy" and read it back from the clipboard. Every wait is bounded.
# Usage: relay_on_xvfb.sh PROGRAM. Exits 77 (skipped) when a tool is missing.
set -euo pipefail
program=$1
for tool in Xvfb xdotool xclip xprop python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  tail -n 40 "$work"/*.log
  exit 1
}
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
# Retries the command after the bound (seconds) until it succeeds.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
x() { timeout 10 xdotool "$@"; }

# Xvfb takes the first free display number and writes it to the descriptor it is given.
Xvfb -displayfd 3 -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 10 grep -qs '^[0-9]' "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")

mkdir "$work/site"
printf 'Quillmere on a real display\n' >"$work/site/page.txt"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/http.log" 2>&1 &
pids+=($!)
within 10 grep -qs ' port [0-9]' "$work/http.log" || fail "the HTTP server did not start"
http_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.log" | head -n 1)
local_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

QT_QPA_PLATFORM=xcb "$program" >"$work/program.log" 2>&1 &
app=$!
pids+=("$app")
main=$(x search --sync --onlyvisible --name '^Quillmere - ' | head -n 1) || fail "no main window"
# What a window manager draws in the title bar: the first icon's width and height.
has_icon() { xprop -id "$1" -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON | grep -q '= [1-9][0-9]*, [1-9]'; }
has_icon "$main" || fail "the main window has no icon"

# The window opens with the focus on Listen; Tab leads through port, address and port.
x windowfocus --sync "$main"
x key Tab ctrl+a
x type "$local_port"
x key Tab ctrl+a
x type 127.0.0.1
x key Tab ctrl+a
x type "$http_port"
x key shift+Tab shift+Tab shift+Tab space
listening() { grep -q ":$(printf '%04X' "$local_port") 00000000:0000 0A" /proc/net/tcp; }
within 10 listening || fail "Listen did not start listening on $local_port"

page=$(timeout 10 python3 -c 'import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode(), end="")' \
  "http://127.0.0.1:$local_port/page.txt") || fail "the request through the relay failed"
[[ $page == "Quillmere on a real display" ]] || fail "the page came back as: $page"

# A client that sends its request and then ends its sending side, as
# `printf ... | nc -N` does, still gets the whole answer.
half=$(timeout 10 python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /page.txt HTTP/1.0\r\n\r\n")
s.shutdown(socket.SHUT_WR)
reply = b""
while chunk := s.recv(65536):
    reply += chunk
print(reply.decode().split("\r\n\r\n", 1)[1], end="")' "$local_port") || fail "the half-closed request failed"
[[ $half == "Quillmere on a real display" ]] || fail "the half-closed request got: $half"

# The first entry showed the log window. Its popup menu (the Menu key) has two items on
# the letter C: the first press selects "&Copy", Return runs it.
log=$(x search --sync --onlyvisible --name '^Log$' | head -n 1) || fail "no log window"
has_icon "$log" || fail "the log window has no icon"
x windowfocus --sync "$log"
copied() {
  x key Menu c Return
  timeout 5 xclip -selection clipboard -o >"$work/clipboard" 2>/dev/null || return 1
  grep -q 'Connection Closed' "$work/clipboard"
}
within 10 copied || fail "the log on the clipboard has no closed connection: $(cat "$work/clipboard")"
for expected in 'Connection Opened' 'From Local' 'GET /page.txt HTTP/1.1' 'GET /page.txt HTTP/1.0' 'From Remote' \
    'HTTP/1.0 200 OK' 'Quillmere on a real display'; do
  grep -qF "$expected" "$work/clipboard" || fail "the copied log lacks \"$expected\": $(cat "$work/clipboard")"
done
kill -0 "$app" 2>/dev/null || fail "the program ended by itself"
echo "relayed and logged on display $DISPLAY: request, page and close are on the clipboard"

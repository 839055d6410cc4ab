#!/usr/bin/env bash
# Where one message's cost goes in the program: 64-byte round trips through the
# bench driver (offscreen, text log) to an echo on 127.0.0.1, first under
# callgrind (instructions by function, inclusive, and the paints the driver
# counted meanwhile), then the system calls of the real process and of plain
# socat between the same client and echo.
#
#   bench/profile_message.sh BUILD_DIR [round trips=5000]
#
# Needs valgrind, strace, socat and python3. Leaves callgrind's file in the
# temporary directory it names, for callgrind_annotate.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
n=${2:-5000}
for tool in valgrind callgrind_control callgrind_annotate strace socat python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
cd "$work"
cat >rtt.py <<'EOF'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = b"x" * 62 + b"\r\n"
for _ in range(n):
    s.sendall(msg)
    got = b""
    while len(got) < 64:
        part = s.recv(64 - len(got))
        if not part:
            sys.exit("closed early")
        got += part
s.close()
EOF
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
echo_port=$(port)
socat "TCP-LISTEN:$echo_port,bind=127.0.0.1,reuseaddr,fork" PIPE &
echo_pid=$!
trap 'kill $echo_pid 2>/dev/null || true' EXIT
sleep 0.5

# The driver reads its commands from a pipe kept open here; it prints "listening" when ready.
start_driver() {
  local_port=$(port)
  rm -f commands
  mkfifo -m 600 commands
  exec 3<>commands
  QT_QPA_PLATFORM=offscreen "$@" "$build/bench/bench_program_driver" "$local_port" "$echo_port" <&3 >driver.out 2>driver.err &
  driver=$!
  for _ in $(seq 120); do grep -q listening driver.out 2>/dev/null && break; sleep 0.5; done
  grep -q listening driver.out || { echo "the driver did not start"; cat driver.err; exit 1; }
  timeout 120 python3 rtt.py "$local_port" 200   # the connection is made and the log window shown
}
stop_driver() {
  echo quit >&3
  wait "$driver" || true
  exec 3>&-
}

start_driver valgrind --tool=callgrind --callgrind-out-file=callgrind.out --instr-atstart=no
callgrind_control -i on "$driver" >/dev/null
callgrind_control -z "$driver" >/dev/null
echo reset >&3
timeout 600 python3 rtt.py "$local_port" "$n"
echo stats >&3
sleep 1
callgrind_control -d "$driver" >/dev/null
stop_driver
echo "== $n round trips under callgrind; $(grep '^stats' driver.out)"
callgrind_annotate --inclusive=yes callgrind.out.1 2>/dev/null \
  | grep -E 'PROGRAM TOTALS|syncBackingStore\(\)|g_main_context_(iteration|dispatch|prepare|check) |TEpollSet::dispatch\(\) \[|TWSocket::onReadable\(\) \[|TClient::forward\(.*\) \[|TLog::writeEntry\(.*\) \[|TLogView::(appendEntry|ensureVisible|setCaretPosition|setBar)\(.*\) \[|TLogStore::append\(.*qint64|TLogStore::append\(unsigned int, QString const&, long long' \
  | cut -c1-150
echo "(paints happen at the screen's pace: divide syncBackingStore by the paints above for one paint)"

start_driver
timeout 120 strace -c -f -p "$driver" -o strace-program.txt &
tracer=$!
sleep 1
timeout 120 python3 rtt.py "$local_port" "$n"
kill -INT "$tracer"
wait "$tracer" || true
stop_driver
echo "== system calls of the program over $n round trips"
head -n 12 strace-program.txt

socat_port=$(port)
timeout 120 strace -c -f -o strace-socat.txt socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$echo_port" &
tracer=$!
sleep 0.5
timeout 120 python3 rtt.py "$socat_port" "$n"
wait "$tracer" || true
echo "== system calls of socat over $n round trips"
head -n 12 strace-socat.txt
echo "files kept in $work"

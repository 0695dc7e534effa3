#!/usr/bin/env bash
# End to end: `zolvix rtt` prints a program's numbered lines while gdb, through
# zolvix-gdbserver on the same probe and core, stops it at breakpoints, steps,
# loads it again and resets it.
#   gdb-multiarch -> zolvix-gdbserver -\
#                                       zolvix-server -> emulated probe -> qemu
#   zolvix rtt -----------------------/
# Usage: rtt_beside_gdb.sh BUILD_DIR FIRMWARE_DIR
# Exit status 77 (skipped) only when qemu, gdb or the test programs are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
firmware_dir="${2:-}"
lines="$firmware_dir/rtt_lines.elf"

# The scratch directory, background processes, port helpers and the start
# on the bus.
. "$(dirname "$0")/../support/e2e_shell.sh"
e2e_require "the Cortex-M test programs were not built" "$lines"
# Run again on an emulated bus whose one probe drives qemu, which runs the
# lines program from power-up.
e2e_on_bus --cortex-m "$lines" -- "$0" "$@"

show_logs() {
  echo "--- rtt standard error"; cat "$work/rtt.err" 2>/dev/null || true
  echo "--- server log"; cat "$work/server.log" 2>/dev/null || true
  echo "--- bridge log"; cat "$work/bridge.log" 2>/dev/null || true
}

server_port="$(free_port)"
"$build/zolvix-server" -p "$server_port" -l "$work/server.log" &
pids+=($!)
wait_listening "$server_port" || { show_logs; exit 1; }

gdb_port="$(free_port)"
"$build/gdbserver/zolvix-gdbserver" --server "127.0.0.1:$server_port" --port "$gdb_port" \
  2>"$work/bridge.log" &
pids+=($!)
wait_listening "$gdb_port" || { show_logs; exit 1; }

"$build/client/zolvix" --server "127.0.0.1:$server_port" rtt \
  </dev/null >"$work/rtt.out" 2>"$work/rtt.err" &
rtt_pid=$!
pids+=($rtt_pid)

status=0
RTT_GDB_PORT="$gdb_port" RTT_GDB_OUT="$work/rtt.out" RTT_GDB_ERR="$work/rtt.err" \
RTT_GDB_PID="$rtt_pid" \
  timeout 280 gdb-multiarch -batch -nx -x "$here/rtt_beside_gdb.py" "$lines" >"$work/gdb.out" 2>&1 ||
  status=$?
cat "$work/gdb.out"
if [ "$status" != 0 ] || ! grep -q "RTT-GDB: ALL CHECKS PASSED" "$work/gdb.out"; then
  echo "rtt beside gdb failed (gdb status $status)"
  show_logs
  exit 1
fi
# Ctrl-C ends rtt as always: it did not fail on the way.
kill -INT "$rtt_pid"
rtt_status=0
wait "$rtt_pid" || rtt_status=$?
if [ "$rtt_status" != 130 ]; then
  echo "rtt ended with status $rtt_status (want 130)"
  show_logs
  exit 1
fi

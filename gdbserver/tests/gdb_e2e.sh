#!/usr/bin/env bash
# End-to-end test of the gdb bridge with the real gdb:
#   gdb-multiarch (batch) -> zolvix-gdbserver -> zolvix-server -> libusb ->
#   emulated probe -> qemu-system-arm running the Cortex-M3 test program.
# Usage: gdb_e2e.sh BUILD_DIR FIRMWARE.elf
# Exit status 77 (skipped) only when qemu, gdb or the test program (the cross
# compiler) is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
firmware="${2:-}"

# The scratch directory, background processes, port helpers and the start
# on the bus.
. "$(dirname "$0")/../../tests/support/e2e_shell.sh"
e2e_require "the Cortex-M test program was not built" "$firmware"
# Run again on an emulated bus whose one probe drives qemu.
e2e_on_bus --cortex-m "$firmware" -- "$0" "$@"

show_logs() {
  echo "--- server log"; cat "$work/server.log" 2>/dev/null || true
  echo "--- bridge log"; cat "$work/bridge.log" 2>/dev/null || true
}

server_port="$(free_port)"
"$build/zolvix-server" -p "$server_port" -l "$work/server.log" &
server_pid=$!
pids+=($server_pid)
wait_listening "$server_port" || { show_logs; exit 1; }

# Connecting under reset: the core is caught at its reset handler.
reset_port="$(free_port)"
"$build/gdbserver/zolvix-gdbserver" --server "127.0.0.1:$server_port" --port "$reset_port" \
  --connect-under-reset 2>"$work/bridge-reset.log" &
reset_bridge=$!
pids+=($reset_bridge)
wait_listening "$reset_port" || { show_logs; exit 1; }
timeout 120 gdb-multiarch -batch -nx -ex "target extended-remote 127.0.0.1:$reset_port" \
  -ex 'python print("under reset: pc %#x" % int(gdb.parse_and_eval("$pc")))' \
  -ex 'python print("UNDER-RESET-OK" if int(gdb.parse_and_eval("$pc")) & ~1 == int(gdb.parse_and_eval("&reset_handler")) & ~1 else "UNDER-RESET-WRONG-PC")' \
  -ex detach "$firmware" >"$work/gdb-reset.out" 2>&1 || true
kill "$reset_bridge"
if ! grep -q "UNDER-RESET-OK" "$work/gdb-reset.out"; then
  cat "$work/gdb-reset.out" "$work/bridge-reset.log"
  echo "connecting under reset did not halt the core at its reset handler"
  exit 1
fi
echo "connect under reset: $(grep "under reset: pc" "$work/gdb-reset.out")"

gdb_port="$(free_port)"
"$build/gdbserver/zolvix-gdbserver" --server "127.0.0.1:$server_port" --port "$gdb_port" \
  --debug 2>"$work/bridge.log" &
bridge_pid=$!
pids+=($bridge_pid)
wait_listening "$gdb_port" || { show_logs; exit 1; }

status=0
GDB_E2E_PORT="$gdb_port" GDB_E2E_SERVER_PID="$server_pid" \
GDB_E2E_ZOLVIX="$build/client/zolvix --server 127.0.0.1:$server_port" \
GDB_E2E_PEEK="$build/gdbserver/tests/gdb_e2e_peek 127.0.0.1:$server_port" \
  timeout 240 gdb-multiarch -batch -nx -x "$here/gdb_e2e.py" "$firmware" >"$work/gdb.out" 2>&1 ||
  status=$?
cat "$work/gdb.out"
if [ "$status" != 0 ] || ! grep -q "GDB-E2E: ALL CHECKS PASSED" "$work/gdb.out"; then
  echo "gdb end-to-end test failed (gdb status $status)"
  show_logs
  exit 1
fi
# The second client left with the closing text command, which takes the
# probe out of debug mode: the bridge must have entered it again.
if ! grep -q "left debug mode" "$work/bridge.log"; then
  echo "the bridge did not notice that the probe left debug mode"
  show_logs
  exit 1
fi
# gdb's bulk writes came in packets of thousands of bytes, as announced.
if ! grep -Eq "gdb -> X[0-9a-f]+,[0-9a-f]{4}:" "$work/bridge.log"; then
  echo "gdb did not send memory in large X packets"
  show_logs
  exit 1
fi
# The bridge outlives the server and waits for the next gdb.
if ! kill -0 "$bridge_pid" 2>/dev/null || ! grep -q "gdb connection over" "$work/bridge.log"; then
  echo "the bridge did not end the gdb connection cleanly when the server went away"
  show_logs
  exit 1
fi
grep -v "^Debug: " "$work/bridge.log"

#!/usr/bin/env bash
# End to end: gdb-multiarch runs the semihosting test program through
# zolvix-gdbserver, the server, libusb, the emulated probe and qemu.
# Disabled (the default), the program's first call is a SIGTRAP stop; after
# `monitor semihosting enable` gdb continues, the bridge serves every call,
# gdb prints the program's console output and hears it exit with status 3.
# Usage: gdb_semihosting_e2e.sh BUILD_DIR FIRMWARE.elf
# Exit status 77 (skipped) only when qemu, gdb or the test program (the cross
# compiler) is missing.
set -euo pipefail
build="$1"
firmware="${2:-}"

# The scratch directory, background processes, port helpers and the start
# on the bus.
. "$(dirname "$0")/../../tests/support/e2e_shell.sh"
e2e_require "the Cortex-M test program was not built" "$firmware"
# Run again on an emulated bus whose one probe drives qemu.
e2e_on_bus --cortex-m "$firmware" -- "$0" "$@"

fail() {
  echo "$*"
  echo "--- gdb"; cat "$work/gdb.out" 2>/dev/null || true
  echo "--- server log"; cat "$work/server.log" 2>/dev/null || true
  echo "--- bridge log"; cat "$work/bridge.log" 2>/dev/null || true
  exit 1
}

server_port="$(free_port)"
"$build/zolvix-server" -p "$server_port" -l "$work/server.log" &
pids+=($!)
wait_listening "$server_port" || fail "the server did not start"
gdb_port="$(free_port)"
"$build/gdbserver/zolvix-gdbserver" --server "127.0.0.1:$server_port" --port "$gdb_port" \
  --debug 2>"$work/bridge.log" &
pids+=($!)
wait_listening "$gdb_port" || fail "the bridge did not start"

# From the reset handler: disabled, the first call (the string) stops gdb
# with SIGTRAP on BKPT 0xAB; enabled, continuing serves it and every other
# call, and the program's exit ends the run.
status=0
timeout 120 gdb-multiarch -batch -nx \
  -ex "target extended-remote 127.0.0.1:$gdb_port" \
  -ex 'monitor reset halt' \
  -ex 'maintenance flush register-cache' \
  -ex continue \
  -ex 'python print("stopped on: %#06x" % int(gdb.parse_and_eval("*(unsigned short *)((unsigned)$pc & ~1)")))' \
  -ex 'monitor semihosting enable' \
  -ex continue \
  -ex 'python print("exit code: %d" % int(gdb.parse_and_eval("$_exitcode")))' \
  "$firmware" >"$work/gdb.out" 2>&1 || status=$?
cat "$work/gdb.out"
[ "$status" = 0 ] || fail "gdb ended with status $status"
grep -q "SIGTRAP" "$work/gdb.out" || fail "disabled, the call was not a SIGTRAP stop"
grep -q "stopped on: 0xbeab" "$work/gdb.out" || fail "disabled, gdb did not stop on the call"
grep -q "Semihosting: enabled" "$work/gdb.out" || fail "monitor semihosting enable said nothing"
# Every console call's output, in the program's order, in gdb's console.
expected="semihosting: hello
semihosting: a buffer of 32 byte
semihosting: to the error stream"
got="$(grep "^semihosting: " "$work/gdb.out")" || true
[ "$got" = "$expected" ] || fail "gdb's console showed:
$got
instead of:
$expected"
grep -q "exited with code 03" "$work/gdb.out" || fail "gdb did not hear the program exit with status 3"
grep -q "exit code: 3" "$work/gdb.out" || fail "\$_exitcode is not 3"
# Served calls are not stops: once enabled, the only stop reply gdb got is
# the exit.
enable_hex="$(printf 'semihosting enable' | od -An -tx1 | tr -d ' \n')"
stops="$(sed -n "/gdb -> qRcmd,$enable_hex/,\$p" "$work/bridge.log" |
  grep -Eo "gdb <- [TSW][0-9a-f]{2}" | tr '\n' ' ')" || true
[ "$stops" = "gdb <- W03 " ] || fail "once enabled, gdb got the stop replies '$stops' instead of only the exit"
echo "semihosting through gdb: output and exit status as the program gave them"

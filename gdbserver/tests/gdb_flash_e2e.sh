#!/usr/bin/env bash
# End to end: gdb-multiarch's load programs the flash of qemu's microbit
# (nRF51) through zolvix-gdbserver, the server, libusb and the emulated
# probe. The chip starts with the step-1 counting program; gdb reads the
# bridge's memory map, loads the step-3 program (vFlashErase, vFlashWrite,
# vFlashDone), compares the sections, resets the target running and sees
# the new program count by 3.
# Usage: gdb_flash_e2e.sh BUILD_DIR FIRMWARE_DIR (counter_nrf51.elf and
# counter_step3_nrf51.elf)
# Exit status 77 (skipped) only when qemu, gdb or the programs (the cross
# compiler) are missing.
set -euo pipefail
build="$1"
programs="${2:-}"
first="$programs/counter_nrf51.elf"
second="$programs/counter_step3_nrf51.elf"

# The scratch directory, background processes, port helpers and the start
# on the bus.
. "$(dirname "$0")/../../tests/support/e2e_shell.sh"
e2e_require "the nRF51 test programs were not built" "$first" "$second"
# Run again on an emulated bus whose one probe drives a micro:bit in qemu
# running the step-1 program from its flash.
e2e_on_bus --machine microbit --cortex-m "$first" -- "$0" "$@"

fail() {
  echo "$*"
  echo "--- gdb"; cat "$work/gdb.out" 2>/dev/null || true
  echo "--- server log"; cat "$work/server.log" 2>/dev/null || true
  echo "--- bridge log"; grep -v "^Debug: " "$work/bridge.log" 2>/dev/null || true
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

# `increment` is initialised data the program copies from flash at reset:
# it says which program runs. The counter is sampled until it moves (at
# most 50 times, 0.1 s apart).
cat >"$work/counter.py" <<'PY'
import time
def sample(label):
    step = int(gdb.parse_and_eval("increment"))
    first = int(gdb.parse_and_eval("counter"))
    now = first
    for _ in range(50):
        time.sleep(0.1)
        now = int(gdb.parse_and_eval("counter"))
        if now != first:
            break
    print("%s: increment %d, counter %d then %d" % (label, step, first, now))
PY

status=0
timeout 240 gdb-multiarch -batch -nx \
  -ex "target extended-remote 127.0.0.1:$gdb_port" \
  -ex "source $work/counter.py" \
  -ex 'info mem' \
  -ex 'monitor reset run' \
  -ex 'python sample("before")' \
  -ex 'monitor reset halt' \
  -ex "load $second" \
  -ex "compare-sections" \
  -ex 'monitor reset run' \
  -ex 'python sample("after")' \
  -ex detach \
  "$second" >"$work/gdb.out" 2>&1 || status=$?
cat "$work/gdb.out"
[ "$status" = 0 ] || fail "gdb ended with status $status"

# The map gdb read: the code flash in 1 KiB blocks.
grep -Eq "0x00000000[[:space:]]+0x00040000[[:space:]]+flash blocksize 0x400" "$work/gdb.out" ||
  fail "gdb's memory map has no 256 KiB code flash in 1 KiB blocks"
# gdb programmed flash with the flash packets, and the bridge said OK.
grep -Eq "gdb -> vFlashErase:0+,[0-9a-f]+$" "$work/bridge.log" || fail "gdb did not erase flash with vFlashErase"
grep -Eq "gdb -> vFlashWrite:0+:" "$work/bridge.log" || fail "gdb did not write flash with vFlashWrite"
done_reply="$(awk '/gdb -> vFlashDone/ { seen = 1; next } seen && /gdb <- / { print; exit }' "$work/bridge.log")"
grep -q "gdb <- OK$" <<<"$done_reply" || fail "vFlashDone was answered '$done_reply', not OK"
! grep -qi "mis-matched\|error" "$work/gdb.out" || fail "gdb reported an error or a mismatch"
grep -q "matched" "$work/gdb.out" || fail "compare-sections compared nothing"

check_run() {  # LABEL STEP
  local line a b
  line="$(grep "^$1: increment" "$work/gdb.out")" || fail "no $1 sample"
  read -r a b <<<"$(sed -E 's/.*counter ([0-9]+) then ([0-9]+)/\1 \2/' <<<"$line")"
  grep -q "increment $2," <<<"$line" || fail "$1 the load, the program counts by another step: $line"
  [ "$a" != "$b" ] || fail "$1 the load, the counter does not move: $line"
  [ $((a % $2)) = 0 ] && [ $((b % $2)) = 0 ] || fail "$1 the load, the counter is not a multiple of $2: $line"
}
check_run before 1
check_run after 3
echo "gdb's load programmed the flash: the step-3 program runs"

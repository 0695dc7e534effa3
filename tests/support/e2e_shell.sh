# Shared by the shell end-to-end tests (gdb bridge, RTT beside gdb): sourced,
# not run. Gives a scratch directory `work` and a list `pids` of background
# processes, both cleaned up on exit, two port helpers, and the test's start
# on an emulated bus (e2e_require, e2e_on_bus). Sourced first, once `build`
# names the build tree.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody uses now.
free_port() {
  local port hex
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    hex="$(printf '%04X' "$port")"
    if ! grep -q ":$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
# Waits (at most 20 s) until something listens on the loopback port, without
# connecting to it: a connection would count as a client (or as gdb).
wait_listening() {
  local hex
  hex="$(printf '%04X' "$1")"
  for _ in $(seq 200); do
    if grep -q "^ *[0-9]*: [0-9A-F]*:$hex 00000000:0000 0A" /proc/net/tcp; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1"
  return 1
}

# e2e_require MESSAGE FILE...: skips the test (status 77) unless qemu,
# gdb-multiarch and every FILE (test programs of the cross compiler; MESSAGE
# says which are missing) are there.
e2e_require() {
  local message=$1 f
  shift
  skip() { echo "SKIPPED: $*"; exit 77; }
  command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is missing (package qemu-system-arm)"
  command -v gdb-multiarch >/dev/null || skip "gdb-multiarch is missing (package gdb-multiarch)"
  for f in "$@"; do
    [ -f "$f" ] || skip "$message (package gcc-arm-none-eabi)"
  done
}
# e2e_on_bus LAUNCHER_ARGUMENT... -- "$0" "$@": the first time, runs the
# script again on an emulated bus whose one probe drives qemu (the launcher's
# arguments name the machine and the program it runs from power-up); on the
# bus, returns.
e2e_on_bus() {
  [ "${ZOLVIX_E2E_ON_BUS:-0}" = 1 ] && return 0
  export ZOLVIX_E2E_ON_BUS=1
  cleanup
  trap - EXIT
  exec "$build/tools/zolvix-emu-probe" -q "$@"
}

# Shared by the shell end-to-end tests (gdb bridge, RTT beside gdb): sourced,
# not run. Gives a scratch directory `work` and a list `pids` of background
# processes, both cleaned up on exit, and two port helpers.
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

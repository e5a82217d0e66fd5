# Sourced by scripts that need a kestrune-server: start_server BIN LOG [OPTIONS...] starts it with
# its standard output in LOG, on a port of the system's choice unless OPTIONS give --port, waits
# (up to 5 s) for its "listening" line and sets server_pid and server_port. Fails, with the log on
# standard error, when the server does not start.
start_server() {
  local bin=$1 log=$2 option port=(--port 0)
  shift 2
  for option in "$@"; do
    [ "$option" = --port ] && port=()
  done
  "$bin" "${port[@]}" "$@" >"$log" 2>&1 &
  server_pid=$!
  server_port=
  for _ in $(seq 100); do
    server_port=$(sed -n 's/^listening [0-9.]*:\([0-9][0-9]*\)$/\1/p' "$log")
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "the server did not start" >&2
  return 1
}

# Ends the server that start_server started, if it still runs; safe in an EXIT trap.
stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

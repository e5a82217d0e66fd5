# Sourced by the CI scripts that run a host against the reference server.
#
#   start_reference_server BINARY LOG [PORT [ARGUMENTS...]]
#       starts kestrune-server on 127.0.0.1 (PORT 0, the default: a free one) with its output in
#       LOG, waits for its "listening" line and sets server_pid and server_port
#   stop_reference_server
#       stops it, if it runs; safe to call from an EXIT trap

server_pid=
server_port=

start_reference_server() {
    local binary=$1 log=$2 port=${3:-0}
    shift 2
    (($# > 0)) && shift
    "$binary" --bind 127.0.0.1 --port "$port" "$@" >"$log" 2>&1 &
    server_pid=$!
    server_port=
    local _
    for _ in $(seq 100); do
        server_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
        [[ -n $server_port ]] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$log" >&2
    echo "kestrune-server did not start on 127.0.0.1:$port" >&2
    return 1
}

stop_reference_server() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}

# Sourced by the scripts that need a running kestrune-server (scripts/demo.sh, .ci/wine-host.sh,
# .ci/steps/05-install-and-exports.sh): starts it on a port the system chooses and reads the port
# back from its "listening ADDR:PORT" line, so no script picks a port that may be taken.
#
#   start_server LOG SERVER [ARGUMENTS...]
#
# Starts SERVER --port 0 ARGUMENTS... in the background with its output in LOG, and sets
# server_pid and server_port. Returns 1, with the log on standard error, when the server ends or
# prints no listening line within 5 seconds. The caller stops the server (kill "$server_pid").

start_server() {
    local log=$1 binary=$2
    shift 2
    "$binary" --port 0 "$@" >"$log" 2>&1 &
    server_pid=$!
    server_port=
    local tries
    for tries in $(seq 100); do
        server_port=$(sed -n 's/^listening [0-9.]*:\([0-9][0-9]*\)$/\1/p' "$log")
        [ -n "$server_port" ] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$log" >&2
    return 1
}

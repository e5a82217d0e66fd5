#!/usr/bin/env bash
# The Kestrune demo, one command from a fresh clone: builds kestrune-client, kestrune-server and
# kestrune-load (Release, in build/demo), starts the server on 127.0.0.1 with a lossy network on a
# fixed seed, runs a scripted client session against it, narrates, ends with a short load run
# against a second server on a perfect network, and stops by itself. Each section's heading and
# commands come just before the events they cause: the script waits for a section's events to
# settle before it starts the next one.
#
# Environment: KESTRUNE_DEMO_SEED (the network's seed), KESTRUNE_DEMO_LOSS (default 0.2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/server-on-port0.sh"
build="$root/build/demo"
seed="${KESTRUNE_DEMO_SEED:-1020}"
loss="${KESTRUNE_DEMO_LOSS:-0.2}"
# A key for the demo only. The client reads it from the environment, never from its command
# line, and neither tool ever prints it.
demo_key="6b657374646d6f21"

if [ -t 1 ]; then bold=$'\033[1m'; dim=$'\033[2m'; plain=$'\033[0m'; else bold=; dim=; plain=; fi
note() { printf '\n%s# %s%s\n' "$bold" "$*" "$plain"; }

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The sizes of the tools' logs, to tell when they have stopped growing.
log_sizes() { cat "$work"/*.log 2>/dev/null | wc -c; }
# Waits until neither tool has written anything for a moment (at most 3 s): the events of what
# was just done are then on the screen, before the next heading.
settle() {
    local before after
    for _ in $(seq 20); do
        before=$(log_sizes)
        sleep 0.15
        after=$(log_sizes)
        [ "$before" = "$after" ] && return 0
    done
}
# Waits (at most $1 seconds) until the command after it succeeds, or the client ended; then
# until the events have settled.
await_client() {
    local limit=$1
    shift
    for _ in $(seq $((limit * 10))); do
        "$@" && break
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    settle
}
client_said() { grep -qE "$1" "$work/client.log"; }
# Four data lines (the four blocks' echoes), or the wait's own time-out.
four_echoes() { [ "$(grep -c '^data ' "$work/client.log" || true)" -ge 4 ] || client_said '^wait-timeout'; }

note "Building kestrune-client, kestrune-server and kestrune-load (Release, build/demo)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
         -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_BUILD_FUZZ=OFF &&
       cmake --build "$build" --target kestrune-client kestrune-server kestrune-load -j 8; } >"$work/build.out" 2>&1; then
    cat "$work/build.out" >&2
    echo "demo: the build failed" >&2
    exit 1
fi
client_bin="$build/tools/kestrune-client"
server_bin="$build/tools/kestrune-server"
load_bin="$build/tools/kestrune-load"
echo "built $client_bin, $server_bin and $load_bin"

# ---- the server -----------------------------------------------------------------------------
note "The server: 127.0.0.1, a free port, ${loss} loss in each direction, seed ${seed}"
if ! start_server "$server_bin" "$work/server.log" --bind 127.0.0.1 --loss "$loss" --seed "$seed" \
    --resend-ms 500 --max-resends 6; then
    pids+=("$server_pid")
    echo "demo: the server did not start" >&2
    exit 1
fi
pids+=("$server_pid")
port=$server_port

# Both tools' lines as they come, each marked with who wrote it.
: >"$work/client.log"
# (Killing tail ends its sed too.)
tail -n +1 -f "$work/server.log" > >(sed -u "s/^/    ${dim}server |${plain} /") &
pids+=($!)
tail -n +1 -f "$work/client.log" > >(sed -u "s/^/    client | /") &
pids+=($!)
settle

# ---- the client -----------------------------------------------------------------------------
note "The client logs in as user 7 (key from KESTRUNE_KEY) and prints its events"
mkfifo "$work/commands"
KESTRUNE_KEY="$demo_key" "$client_bin" --user 7 --text 127.0.0.1 "$port" <"$work/commands" \
    >>"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
exec 3>"$work/commands"
say() {
    printf '    you    > %s\n' "$1"
    printf '%s\n' "$1" >&3
}
# The client's own waits pace the script: each command after a wait runs once it is over.
say "wait login 15000"
await_client 16 client_said '^(login-reply|login-timeout|wait-timeout)'

note "Four data blocks: the library encrypts each body, the server decrypts and echoes it"
say "send 1 1 hello, server"
say "sendhex 2 2 00ff7f80"
say "send 3 3 the third block"
say "send 4 4 and a fourth"
settle

note "Waiting for every echo (up to ~11 s of real time)"
echo "  A lost server packet goes again after 500 ms. A lost client packet goes again when the"
echo "  client's once-a-second sweep finds it 10 s old: the library counts real seconds."
say "wait data 4 15000"
await_client 16 four_echoes

note "A keep-alive, the silence test, the connection's statistics, and the logout"
say "keepalive"
say "wait quiet 300"
say "netcut"
say "stats"
say "logout"
say "quit"
exec 3>&-
status=0
wait "$client_pid" 2>/dev/null || status=$?
settle

# ---- what happened ----------------------------------------------------------------------------
note "What happened"
dropped=$(grep -c '^drop ' "$work/server.log" || true)
echo "    the network dropped $dropped datagram(s); the client's statistics above count the rest:"
echo "    resent and given-up packets, duplicates refused by the receive window, round-trip times"
case $status in
    0) echo "    the client ended well: its login was answered and nothing was given up" ;;
    3) echo "    the client's login was never answered (exit status 3)" ;;
    4) echo "    the client gave up a packet after two resends (exit status 4): try another seed" ;;
    *) echo "    the client ended with status $status" ;;
esac

# ---- a short load run -------------------------------------------------------------------------
note "A short load run: kestrune-load plays 20 clients, 20 blocks a second each for 2 s"
echo "  against a second server on a perfect network, and checks every echo byte for byte."
stop_server_quietly() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
if ! start_server "$server_bin" "$work/load-server.out" --bind 127.0.0.1 --quiet; then
    echo "demo: the second server did not start" >&2
    exit 1
fi
pids+=("$server_pid")
load_args=(--clients 20 --rate 20 --duration 2 --ramp-s 0.5 --drain-s 2 --seed 1 --port "$server_port")
printf '    you    > kestrune-load %s\n' "${load_args[*]}"
load_status=0
"$load_bin" "${load_args[@]}" 2>&1 | sed -u "s/^/    load   | /" || load_status=$?
stop_server_quietly "$server_pid"
[ "$load_status" -eq 0 ] || { echo "demo: the load run failed" >&2; exit 1; }

echo
echo "More: build/demo/tools/kestrune-server --help, build/demo/tools/kestrune-client --help,"
echo "build/demo/tools/kestrune-load --help (--json, --histogram FILE.svg for a picture of a run)"
